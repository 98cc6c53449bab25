' What "tonlogin on task %USERPROFILE%\Sounds" writes for the user me, with the
' zip unpacked as C:\Tonvale: tonlogin.cmd writes it with your own paths.
' At every logon: rotate the sound, then play the one drawn, with no
' console window.
Set shell = CreateObject("WScript.Shell")
shell.CurrentDirectory = "C:\Users\me\Sounds"
' 0: no window; True: wait, so that the sound plays after the rotation.
If shell.Run("""C:\Tonvale\tonvale.exe""", 0, True) = 0 Then shell.Run """C:\Tonvale\toncopy.exe"" --play tonvale.bat", 0, True
