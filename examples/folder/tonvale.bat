@copy chime.wav tonvale.wav
