@copy chime.wav tonvix.wav /Q
