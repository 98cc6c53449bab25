# What "tonlogin on autostart ~/sounds" writes for the user me, with the .deb's programs
# in /usr/bin: the script that its autostart entry runs.
# At every login: rotate the sound, then play the one drawn.
cd -- '/home/me/sounds' && '/usr/bin/tonvale' && exec '/usr/bin/toncopy' --play tonvale.bat
