@echo off
rem One night's purge of the BBS's log, for the Task Scheduler: dulvan-nightly.exe, beside this
rem file, with the settings below (see dulvan-nightly.txt). Create the task with
rem   schtasks /create /tn "dulvan nightly" /sc daily /st 04:30 /tr C:\dulvan\dulvan-nightly.bat
setlocal
if not defined PROBOARD set "PROBOARD=C:\BBS"
rem set "DOS_DRIVE_C=C:\dosbox\c"
if not defined NIGHTLY_KEEP set "NIGHTLY_KEEP=7"
"%~dp0dulvan-nightly.exe" %*
exit /b %ERRORLEVEL%
