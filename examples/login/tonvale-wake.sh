# What "tonlogin on autostart ~/sounds --at login,unlock,wake" writes for the
# user me, with the .deb's programs in /usr/bin: the script that its entry
# for the unlock and the wake runs.
# At every unlock and every wake from sleep: rotate the sound, then play
# the one drawn.
exec '/usr/bin/tonwake' '/home/me/sounds'
