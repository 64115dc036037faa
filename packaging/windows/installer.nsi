; The Windows installer: puts quillmere-tally-agent.exe and its console
; launcher quillmere-tally-agent.com (what a command prompt runs for the
; bare name: it waits for the exe and shows its output) under Program Files,
; registers and starts the service with the exe's own "install" and "start",
; starts the tray icon at every user's sign-in, and shows the settings
; address at the end. The uninstaller stops and removes the service, the
; files and the sign-in entry; the data directory (settings and logs) stays
; unless the user ticks the box that removes it. Both run silently with /S.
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
!include x64.nsh
!include WinMessages.nsh

!define PRODUCT "Quillmere Tally Agent"
!define EXENAME "quillmere-tally-agent.exe"
!define LAUNCHERNAME "quillmere-tally-agent.com"
!define UNINSTKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillmereTallyAgent"
!define RUNKEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define TRAYCLASS "QuillmereTallyAgentTray"
!define TRAYCLOSE 4 ; the tray menu's Close command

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

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
!define MUI_FINISHPAGE_TEXT "The agent runs as the Windows service $\"Quillmere Tally Sync Agent$\".$\r$\n$\r$\nOpen its settings in a browser on this computer:$\r$\n$\r$\n$SettingsURL$\r$\n$\r$\nThe tray icon shows its state and opens the settings too."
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

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "Install"
  SetShellVarContext all
  ; An upgrade: the running service is stopped before its exe is replaced
  ; and started again below; its settings stay where they are.
  ${If} ${FileExists} "$INSTDIR\${EXENAME}"
    nsExec::Exec '"$INSTDIR\${EXENAME}" stop --quiet'
    Pop $0
  ${EndIf}
  !insertmacro CloseTrays

  SetOutPath "$INSTDIR"
  File "/oname=${EXENAME}" "${EXE}"
  File "/oname=${LAUNCHERNAME}" "${LAUNCHER}"
  File "/oname=README.txt" "${README}"
  File "/oname=OPERATIONS.txt" "${OPERATIONS}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; "install" reports an existing service (an upgrade) with code 1 and
  ; changes nothing; any other failure stops the installation.
  nsExec::Exec '"$INSTDIR\${EXENAME}" install --quiet'
  Pop $0
  ${If} $0 != 0
  ${AndIf} $0 != 1
    MessageBox MB_ICONSTOP "Could not register the service (exit code $0). Run the installer as administrator." /SD IDOK
    Abort
  ${EndIf}
  nsExec::Exec '"$INSTDIR\${EXENAME}" start --quiet'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The service did not start (exit code $0); start it with $\"${EXENAME} start$\"."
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

  StrCpy $SettingsURL "http://127.0.0.1:9765 (or the port set there)"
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
  Delete "$INSTDIR\${EXENAME}"
  Delete "$INSTDIR\${LAUNCHERNAME}"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\OPERATIONS.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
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
