; A vendor's installer that ships trailurl: it installs the program and the
; launcher, writes the URL file from the trailer at the end of this very
; installer, and creates the shortcut that asks in the box (its name is
; SHORTCUT_NAME, "Vollversion erwerben" unless you give another).
;
;   trailurl-tool urlfile -o Link.dat https://www.example.com/buy
;   makensis -NOCD -DTRAILURL_EXE=x86/trailurl.exe -DAPP_EXE=app.exe -DOUTFILE=setup.exe examples/installer.nsi
;   makensis -NOCD -DSHORTCUT_NAME="Buy the full version" ... examples/installer.nsi
;
; in a POSIX shell, in a folder that holds x86/trailurl.exe, app.exe, Link.dat
; (the default URL file) and examples/; in cmd, /NOCD /DTRAILURL_EXE=x86\trailurl.exe
; and so on (a backslash needs no quotes there, nor in PowerShell).
;
; Then sign setup.exe, timestamp it, and stamp it last:
;   trailurl-tool stamp setup.exe https://www.example.com/buy?edition=full
;
; Silent install into a folder of your choice: setup.exe /S /D=C:\Some Folder
; (/D comes last and takes no quotes, even with blanks in it).

; A Unicode installer: an ANSI one cannot open itself from a folder whose
; name lies outside the ANSI code page (C:\Users\Андрей\Downloads).
Unicode true

!ifndef TRAILURL_EXE
  !define TRAILURL_EXE "x86\trailurl.exe"  ; the x86 launcher runs on every Windows
!endif
!ifndef APP_EXE
  !define APP_EXE "app.exe"
!endif
!ifndef DEFAULT_URL_FILE
  !define DEFAULT_URL_FILE "Link.dat"      ; what an unstamped copy of the installer leaves
!endif
!ifndef OUTFILE
  !define OUTFILE "setup.exe"
!endif
!ifndef SHORTCUT_NAME
  !define SHORTCUT_NAME "Vollversion erwerben"  ; the shortcut's name, in the words of your box
!endif

Name "Example App"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Example App"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "/oname=app.exe" "${APP_EXE}"
  File "/oname=trailurl.exe" "${TRAILURL_EXE}"

  ; A default URL file first, kept when one is there already, so that the
  ; shortcut leads somewhere even when this copy carries no trailer.
  SetOverwrite off
  File "/oname=Link.dat" "${DEFAULT_URL_FILE}"
  SetOverwrite on

  ; Extraction: this installer's own path ($EXEPATH, the original file even
  ; when it was started by a relative name), a slash, the URL file. Quotes
  ; around the program's path only: the launcher takes the rest byte for
  ; byte, so a quote there would become part of a path.
  ExecWait '"$INSTDIR\trailurl.exe" $EXEPATH/$INSTDIR\Link.dat'

  ; Redirect: the URL file's path is the argument, without quotes.
  CreateDirectory "$SMPROGRAMS\Example App"
  CreateShortcut "$SMPROGRAMS\Example App\${SHORTCUT_NAME}.lnk" "$INSTDIR\trailurl.exe" "$INSTDIR\Link.dat"
  CreateShortcut "$SMPROGRAMS\Example App\Example App.lnk" "$INSTDIR\app.exe"

  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Example App\${SHORTCUT_NAME}.lnk"
  Delete "$SMPROGRAMS\Example App\Example App.lnk"
  RMDir "$SMPROGRAMS\Example App"
  Delete "$INSTDIR\Link.dat"
  Delete "$INSTDIR\trailurl.exe"
  Delete "$INSTDIR\app.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
