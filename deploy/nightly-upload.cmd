@echo off
rem A nightly upload with kelt, for the Task Scheduler: every file below the folder, through
rem stunnel on this machine (stunnel-kelt.conf), with a line in the log for each run and each
rem failed file. Set the three lines below; kelt sends only what the receiver lacks, so a
rem failed night is made up by the next run.
setlocal
set KELT=C:\Program Files\kelt\kelt.exe
set SOURCE=C:\data
set LOG=C:\ProgramData\kelt\nightly.log
rem A fleet scheduled at one time would reach the receiver in one second: each machine waits a
rem random pause of up to MAX_DELAY seconds first (0 for none). PowerShell draws it, as cmd's
rem %RANDOM% is the same on machines that start it in the same second.
set MAX_DELAY=1800

if not exist "%LOG%\.." mkdir "%LOG%\.."
if %MAX_DELAY% GTR 0 powershell -NoProfile -Command "Start-Sleep -Seconds (Get-Random -Maximum %MAX_DELAY%)"
echo %DATE% %TIME% start: %SOURCE% >> "%LOG%"
rem kelt prints nothing when all goes well, one line for each file that failed.
"%KELT%" 127.0.0.1 9000 "%SOURCE%" *.* backup >> "%LOG%" 2>&1
if errorlevel 1 goto failed
echo %DATE% %TIME% done: every file sent or already there >> "%LOG%"
exit /b 0

:failed
rem Exit status 1: a file failed, or the receiver could not be reached (README.txt,
rem "Every run fails at its first file").
echo %DATE% %TIME% FAILED: the lines above say which files; the next run sends them >> "%LOG%"
exit /b 1
