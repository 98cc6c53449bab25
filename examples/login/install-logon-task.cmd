@rem Registers a Task Scheduler task that runs tonvale-logon.vbs at every
@rem logon of this user: the sound rotates and the drawn one plays, with no
@rem console window. Run it once, from the folder of the sounds.
@copy /y "%~dp0tonvale-logon.vbs" "%USERPROFILE%\Sounds\tonvale-logon.vbs" >nul
schtasks /create /f /sc onlogon /ru "%USERNAME%" /tn "Tonvale login sound" /tr "wscript.exe \"%USERPROFILE%\Sounds\tonvale-logon.vbs\""
