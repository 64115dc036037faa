; The Windows installer: puts quillmere-tally-agent.exe and its console
; launcher quillmere-tally-agent.com (what a command prompt runs for the
; bare name: it waits for the exe and shows its output) under Program Files,
; registers and starts the service with the exe's own "install" and "start",
; starts the tray icon at every user's sign-in, and shows the settings
; address at the end. The uninstaller stops and removes the service, the
; files and the sign-in entry; the data directory (settings and logs) stays
; unless the user ticks the box that removes it. Both run silently with /S.
;
; An installation that is there already is upgraded, wherever it is: the
; service is stopped first, and one installed in another folder is moved to
; the chosen one. A running copy of the program (a command prompt running
; it, a tray icon in another user's session) cannot be overwritten but can
; be renamed: it is moved aside and deleted at the next restart, so the new
; files are in place whatever runs. Exit codes: 0 done, 3010 done with an
; old copy left to delete at the next restart, 1 the service did not start,
; 2 failed (nothing started; the reason is in the message and the details).
;
; makensis -DVERSION=0.2.0 -DEXE=<the exe> -DLAUNCHER=<the .com> -DICON=<its .ico> -DREADME=<README.md>
;          -DOPERATIONS=<docs/OPERATIONS.md> -DOUTFILE=<the installer> installer.nsi
; (packaging/windows/CMakeLists.txt does this in the windows build.)

Unicode true
Target amd64-unicode
RequestExecutionLevel admin
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh
!include WinMessages.nsh

!define PRODUCT "Quillmere Tally Agent"
!define EXENAME "quillmere-tally-agent.exe"
!define LAUNCHERNAME "quillmere-tally-agent.com"
!define SERVICE "QuillmereTallyAgent"
!define SERVICEKEY "SYSTEM\CurrentControlSet\Services\${SERVICE}"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmereTallyAgent"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define TRAYCLASS "QuillmereTallyAgentTray"
!define TRAYCLOSE 4 ; the tray menu's Close command
; The exit codes of the installer.
!define EXIT_SERVICE_NOT_STARTED 1
!define EXIT_FAILED 2
!define EXIT_RESTART_PENDING 3010

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTKEY}" "InstallLocation"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}.0"
VIAddVersionKey "LegalCopyright" "Quillmere"

Var SettingsURL
Var Ctl         ; the new exe, run from the installer's own temporary folder for the service words
Var WasState    ; the service before the installation: 0 running, 3 stopped, 4 not installed
Var OldDir      ; the folder of an installation found elsewhere, or ""
Var Pending     ; 1 when an old copy is left for the next restart to delete

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_TEXT "It runs as the Windows service $\"Quillmere Tally Sync Agent$\". Its settings open in a browser on this computer at:$\r$\n$\r$\n$SettingsURL$\r$\n$\r$\nThe tray icon shows its state and opens the settings too."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXENAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Show the tray icon now"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_TEXT_TOP "The settings and logs in $\"%ProgramData%\QuillmereTallyAgent$\" stay unless you tick the box."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Closes the tray icons of this session: a running exe cannot be replaced.
!macro CloseTrays
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${TRAYCLASS}"
    ${IfThen} $0 == 0 ${|} ${ExitDo} ${|}
    SendMessage $0 ${WM_COMMAND} ${TRAYCLOSE} 0 /TIMEOUT=5000
    Sleep 200
    IntOp $1 $1 + 1
    ${IfThen} $1 >= 25 ${|} ${ExitDo} ${|}
  ${Loop}
!macroend

; Ends the installation with a message (a message box unless silent, and
; the details) and the exit code of a failure.
!macro Fail TEXT
  DetailPrint "${TEXT}"
  MessageBox MB_ICONSTOP "${TEXT}" /SD IDOK
  SetErrorLevel ${EXIT_FAILED}
  Abort
!macroend

; Puts one file of the program in place. A program that is running cannot
; be overwritten, but its file can be renamed: the running copy goes aside
; under a temporary name and is deleted at the next restart, and the new
; file takes its place. Failing that, the installation stops; it never goes
; on with the old file.
!macro Place NAME SOURCE
  SetOverwrite try
  ClearErrors
  File "/oname=$INSTDIR\${NAME}" "${SOURCE}"
  ${If} ${Errors}
    GetTempFileName $R0 "$INSTDIR"
    Delete "$R0"
    ClearErrors
    Rename "$INSTDIR\${NAME}" "$R0"
    ${If} ${Errors}
      !insertmacro Fail "Could not replace $INSTDIR\${NAME}: another program holds it open. Close every window of ${PRODUCT} (a command prompt running it, its tray icon in each user's session) and run the installer again."
    ${EndIf}
    Delete /REBOOTOK "$R0"
    ClearErrors
    File "/oname=$INSTDIR\${NAME}" "${SOURCE}"
    ${If} ${Errors}
      Rename "$R0" "$INSTDIR\${NAME}"
      !insertmacro Fail "Could not write $INSTDIR\${NAME}."
    ${EndIf}
    ${If} ${FileExists} "$R0"
      StrCpy $Pending 1
      DetailPrint "The old $INSTDIR\${NAME} is still running: it keeps the old version until it is closed, and its file is deleted at the next restart."
    ${EndIf}
  ${EndIf}
  SetOverwrite on
!macroend

; Removes the program's files from a folder and the folder when it is
; empty; a file still running goes at the next restart.
!macro RemoveProgram DIR
  Delete /REBOOTOK "${DIR}\${EXENAME}"
  Delete /REBOOTOK "${DIR}\${LAUNCHERNAME}"
  Delete "${DIR}\README.txt"
  Delete "${DIR}\OPERATIONS.txt"
  Delete /REBOOTOK "${DIR}\uninstall.exe"
  RMDir /REBOOTOK "${DIR}"
!macroend

; $0: the folder of the exe the service is registered with, read from its
; image path ("<exe>" service, the exe quoted when it holds a blank); "" when
; there is no service or it runs some other program.
Function ServiceFolder
  ReadRegStr $0 HKLM "${SERVICEKEY}" "ImagePath"
  StrCpy $2 " "
  StrCpy $1 $0 1
  ${If} $1 == '"'
    StrCpy $0 $0 "" 1
    StrCpy $2 '"'
  ${EndIf}
  StrCpy $3 0
  ${Do}
    StrCpy $1 $0 1 $3
    ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
    ${IfThen} $1 == $2 ${|} ${ExitDo} ${|}
    IntOp $3 $3 + 1
  ${Loop}
  StrCpy $0 $0 $3
  ${GetFileName} $0 $1
  ${If} $1 == "${EXENAME}"
    ${GetParent} $0 $0
  ${Else}
    StrCpy $0 ""
  ${EndIf}
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "Install"
  SetShellVarContext all
  StrCpy $Pending 0

  ; The service words come from the new exe, run from the installer's own
  ; temporary folder, so they behave as this version's whatever is installed.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${EXENAME}" "${EXE}"
  StrCpy $Ctl '"$PLUGINSDIR\${EXENAME}"'
  nsExec::Exec '$Ctl status --quiet'
  Pop $WasState
  ${If} $WasState != 0
  ${AndIf} $WasState != 3
  ${AndIf} $WasState != 4
    !insertmacro Fail "Could not read the state of the service (exit code $WasState). Run the installer as administrator."
  ${EndIf}

  ; An installation elsewhere: the service's own exe first, then the Apps
  ; entry. It is moved here: its service is removed (and registered again
  ; below from this folder), and its files go.
  Call ServiceFolder
  StrCpy $OldDir $0
  ${If} $OldDir == ""
    ReadRegStr $OldDir HKLM "${UNINSTKEY}" "InstallLocation"
  ${EndIf}
  ${If} $OldDir == $INSTDIR
    StrCpy $OldDir ""
  ${EndIf}

  ; The service is stopped before its exe is replaced; settings and logs
  ; stay where they are.
  ${If} $WasState == 0
    DetailPrint "Stopping the service"
    nsExec::Exec '$Ctl stop --quiet'
    Pop $0
    ${If} $0 != 0
      !insertmacro Fail "Could not stop the running service to replace it (exit code $0). Stop it with $\"${EXENAME} stop$\" and run the installer again."
    ${EndIf}
  ${EndIf}
  !insertmacro CloseTrays

  ${If} $WasState != 4
    Call ServiceFolder
    ${If} $0 != $INSTDIR
      DetailPrint "Registering the service again from $INSTDIR"
      nsExec::Exec '$Ctl uninstall --quiet'
      Pop $0
      ${If} $0 != 0
        !insertmacro Fail "Could not remove the service registered from another folder (exit code $0)."
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $OldDir != ""
  ${AndIf} ${FileExists} "$OldDir\uninstall.exe"
    DetailPrint "Moving the installation from $OldDir"
    !insertmacro RemoveProgram "$OldDir"
  ${EndIf}

  SetOutPath "$INSTDIR"
  !insertmacro Place "${EXENAME}" "${EXE}"
  !insertmacro Place "${LAUNCHERNAME}" "${LAUNCHER}"
  File "/oname=README.txt" "${README}"
  File "/oname=OPERATIONS.txt" "${OPERATIONS}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Registered only when it is not: "install" is asked for nothing else, and
  ; anything but success is a failure.
  nsExec::Exec '"$INSTDIR\${EXENAME}" status --quiet'
  Pop $0
  ${If} $0 == 4
    nsExec::Exec '"$INSTDIR\${EXENAME}" install --quiet'
    Pop $0
    ${If} $0 != 0
      !insertmacro Fail "Could not register the service (exit code $0). Run the installer as administrator."
    ${EndIf}
  ${EndIf}

  WriteRegStr HKLM "${RUNKEY}" "QuillmereTallyAgent" '"$INSTDIR\${EXENAME}"'
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTKEY}" "Publisher" "Quillmere"
  WriteRegStr HKLM "${UNINSTKEY}" "DisplayIcon" '"$INSTDIR\${EXENAME}"'
  WriteRegStr HKLM "${UNINSTKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTKEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTKEY}" "NoRepair" 1

  ${If} $Pending == 1
    SetErrorLevel ${EXIT_RESTART_PENDING}
  ${EndIf}
  ; A service its operator had stopped stays stopped.
  ${If} $WasState == 3
    DetailPrint "The service was stopped before the upgrade and stays stopped; $\"${EXENAME} start$\" starts it."
  ${Else}
    nsExec::Exec '"$INSTDIR\${EXENAME}" start --quiet'
    Pop $0
    ${If} $0 != 0
      DetailPrint "The service did not start (exit code $0)."
      MessageBox MB_ICONEXCLAMATION "${PRODUCT} is installed, but its service did not start (exit code $0). $\"${EXENAME} start$\" in a command prompt run as administrator says why." /SD IDOK
      SetErrorLevel ${EXIT_SERVICE_NOT_STARTED}
    ${EndIf}
  ${EndIf}

  StrCpy $SettingsURL "http://127.0.0.1:9765, or the port set on that page"
  DetailPrint "Settings: $SettingsURL"
SectionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "un.Program and service" SecProgram
  SectionIn RO
  SetShellVarContext all
  ; "uninstall" stops a running service first.
  nsExec::Exec '"$INSTDIR\${EXENAME}" uninstall --quiet'
  Pop $0
  !insertmacro CloseTrays
  DeleteRegValue HKLM "${RUNKEY}" "QuillmereTallyAgent"
  !insertmacro RemoveProgram "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTKEY}"
SectionEnd

Section /o "un.Settings and logs" SecData
  SetShellVarContext all
  ; Where the service keeps them: %ProgramData%\QuillmereTallyAgent.
  ReadEnvStr $0 ProgramData
  ${If} $0 != ""
    RMDir /r "$0\QuillmereTallyAgent"
  ${EndIf}
SectionEnd
