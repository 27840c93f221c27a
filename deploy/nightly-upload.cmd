@echo off
rem A nightly upload with kelt, for the Task Scheduler: every file below the folder, through
rem stunnel on this machine (stunnel-kelt.conf), with a line in the log for each run and each
rem failed file. Set the three lines below; kelt sends only what the receiver lacks, so a
rem failed night is made up by the next run.
setlocal
set KELT=C:\Program Files\kelt\kelt.exe
set SOURCE=C:\data
set LOG=C:\ProgramData\kelt\nightly.log

if not exist "%LOG%\.." mkdir "%LOG%\.."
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
