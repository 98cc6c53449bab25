' Rotates the sound and plays the one drawn, with no console window
' flashing: Task Scheduler or the Startup folder starts it at logon.
' The sounds, tonvale.dat, tonvale.exe and toncopy.exe are in %USERPROFILE%\Sounds.
Set shell = CreateObject("WScript.Shell")
folder = shell.ExpandEnvironmentStrings("%USERPROFILE%\Sounds")
shell.CurrentDirectory = folder
' 0: no window; True: wait, so that the sound plays after the rotation.
shell.Run "cmd /c tonvale.exe && toncopy.exe --play tonvale.bat", 0, True
