; The Windows installer: the folder `make windows` fills, installed for the current user alone (no
; administrator rights), with a Start-menu entry, an optional start at login, an entry among the user's
; installed programs and an uninstaller that takes away exactly what was installed.
; Built by windows-installer.sh, which defines VERSION, OUTFILE, FILES (the File commands of the folder,
; in name order), UNFILES (their Delete and RMDir counterparts, deepest first), LIST (the same names as
; a list the installation keeps, LIST_NAME below) and SHIPPED (the function that tells whether a name
; is one of them), and ICON (the program's icon, which the installer and uninstaller show too).
;
; Command line (as well as NSIS's own /S for silent and /D=FOLDER for the folder):
;   /LOGIN=yes   start Quibbet at login (the Run value below)
;   /LOGIN=no    do not
;   (neither)    keep what an earlier installation chose; off on a first installation
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS all
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include WinMessages.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quibbet"
; The value name under the user's Run key that starts the shell at login.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Quibbet"
; The running shell is found by its hidden window, of this class in the user's session (one runs per
; session); closing that window makes it stop its engine and end, as its icon's Quit does.
!define SHELL_WINDOW_CLASS "QuibbetShell"
; How long the shell has to stop: it gives its engine 2 seconds, the rest is room for a slow machine.
!define SHELL_STOP_MS 30000
; The exit code of a silent run that stopped because Quibbet would not.
!define EXIT_STILL_RUNNING 4
; What an installation put in its folder, kept there: what a later installation or the uninstaller
; removes (an upgrade to a version with fewer files would otherwise leave the dropped ones behind).
!define LIST_NAME "uninstall.lst"

Name "Quibbet ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Quibbet"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quibbet ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quibbet.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start Quibbet now"
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Set when the installation stopped a running Quibbet.
Var stopped_shell

; Stops a running Quibbet of this user before its files are replaced or removed: a program in use
; cannot be overwritten, and an uninstallation would leave a half-removed folder. Asks it to close
; (it stops its engine and ends) and waits a bounded time for its process. When it does not end, a
; person may retry or give up; a silent run gives up with EXIT_STILL_RUNNING, having changed nothing.
; $stopped_shell is 1 after a stop, else 0.
!macro STOP_SHELL un
Function ${un}stop_shell
  StrCpy $stopped_shell 0
  again:
  FindWindow $0 "${SHELL_WINDOW_CLASS}"
  ${If} $0 = 0
    Return
  ${EndIf}
  DetailPrint "Stopping the running Quibbet"
  System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
  ; SYNCHRONIZE: enough to wait for its end.
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
  System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
  ${If} $2 P<> 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i ${SHELL_STOP_MS}) i .r3'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${Else}
    ; Its process cannot be opened: its window going away is the next best sign.
    StrCpy $4 0
    poll:
    Sleep 100
    IntOp $4 $4 + 100
    System::Call 'user32::IsWindow(p r0) i .r3'
    ${If} $3 <> 0
    ${AndIf} $4 < ${SHELL_STOP_MS}
      Goto poll
    ${EndIf}
  ${EndIf}
  ; $3 is 0 once it ended (WAIT_OBJECT_0, or no window).
  ${If} $3 <> 0
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Quibbet is running and did not stop when asked.$\r$\n$\r$\n\
      Quit it from its icon's menu, then retry." /SD IDCANCEL IDRETRY again
    DetailPrint "Quibbet is still running: nothing was changed"
    SetErrorLevel ${EXIT_STILL_RUNNING}
    Abort "Quibbet is still running"
  ${EndIf}
  StrCpy $stopped_shell 1
FunctionEnd
!macroend
!insertmacro STOP_SHELL ""
!insertmacro STOP_SHELL "un."

!include "${SHIPPED}"

; $R1 is 1 when $R0 names something inside the installation folder, else 0: not empty, not from the
; root, no drive or stream (:), no step up (..), no wildcard, no forward slash, nothing Windows
; forbids in a name. The list is a file in the user's folder that any program of theirs can change.
!macro INSIDE_NAME un
Function ${un}inside_name
  StrCpy $R1 0
  StrCpy $R2 $R0 1
  ${If} $R0 == ""
  ${OrIf} $R2 == "\"
    Return
  ${EndIf}
  StrLen $R3 $R0
  StrCpy $R4 0
  ${While} $R4 < $R3
    StrCpy $R2 $R0 1 $R4
    ${If} $R2 == ":"
    ${OrIf} $R2 == "/"
    ${OrIf} $R2 == "*"
    ${OrIf} $R2 == "?"
    ${OrIf} $R2 == '"'
    ${OrIf} $R2 == "<"
    ${OrIf} $R2 == ">"
    ${OrIf} $R2 == "|"
      Return
    ${EndIf}
    StrCpy $R2 $R0 2 $R4
    ${If} $R2 == ".."
      Return
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${EndWhile}
  StrCpy $R1 1
FunctionEnd
!macroend
!insertmacro INSIDE_NAME ""
!insertmacro INSIDE_NAME "un."

; Removes what the list of the installation in $INSTDIR names, and nothing it does not name: the
; installer what this version no longer ships, the uninstaller all of it. A name ending in a backslash
; is a folder, removed when empty (the list names folders after their files, deepest first).
!macro REMOVE_LISTED un
Function ${un}remove_listed
  ClearErrors
  FileOpen $5 "$INSTDIR\${LIST_NAME}" r
  ${If} ${Errors}
    Return
  ${EndIf}
  ${Do}
    ClearErrors
    FileRead $5 $R0
    ${If} ${Errors}
      ${ExitDo}
    ${EndIf}
    ${Do}
      StrCpy $R2 $R0 1 -1
      ${If} $R2 != "$\r"
      ${AndIf} $R2 != "$\n"
        ${ExitDo}
      ${EndIf}
      StrCpy $R0 $R0 -1
    ${Loop}
    Call ${un}inside_name
    ${If} $R1 = 1
      !if "${un}" == ""
        Call shipped
      !else
        StrCpy $R1 0
      !endif
      ${If} $R1 = 0
        StrCpy $R2 $R0 "" -1
        ${If} $R2 == "\"
          RMDir "$INSTDIR\$R0"
        ${Else}
          Delete "$INSTDIR\$R0"
        ${EndIf}
      ${EndIf}
    ${EndIf}
  ${Loop}
  FileClose $5
FunctionEnd
!macroend
!insertmacro REMOVE_LISTED ""
!insertmacro REMOVE_LISTED "un."

Section "Quibbet" SecProgram
  SectionIn RO
  SetShellVarContext current
  Call stop_shell
  Call remove_listed
  !include "${FILES}"
  File "/oname=${LIST_NAME}" "${LIST}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Quibbet.lnk" "$INSTDIR\quibbet.exe" "" "$INSTDIR\quibbet.exe" 0 SW_SHOWNORMAL "" \
    "Dictation: tap Right Ctrl, speak, tap it again"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quibbet"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quibbet"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quibbet.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The login choice is the next section's; an earlier installation's value goes unless it is chosen.
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
SectionEnd

Section /o "Start Quibbet at login" SecLogin
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\quibbet.exe"'
SectionEnd

; A Quibbet stopped for the installation is not started again by the installer itself: a silent
; installation is often run by a tool that waits for everything it started, and a program that runs
; until logout would keep it waiting. The finish page offers to start it; otherwise it is said here.
Section "-Started again"
  ${If} $stopped_shell = 1
    ${If} ${SectionIsSelected} ${SecLogin}
      DetailPrint "Quibbet was stopped for the installation: start it from the Start menu, or it starts at the next login"
    ${Else}
      DetailPrint "Quibbet was stopped for the installation: start it again from the Start menu"
    ${EndIf}
  ${EndIf}
SectionEnd

Function .onInit
  ; Keep the login choice of an earlier installation, unless the command line says otherwise.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $0 != ""
    !insertmacro SelectSection ${SecLogin}
  ${EndIf}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/LOGIN=" $2
  ${IfNot} ${Errors}
    ${If} $2 == "yes"
      !insertmacro SelectSection ${SecLogin}
    ${ElseIf} $2 == "no"
      !insertmacro UnselectSection ${SecLogin}
    ${Else}
      MessageBox MB_OK|MB_ICONSTOP "/LOGIN= takes yes or no, not '$2'." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.stop_shell
  Call un.remove_listed
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$SMPROGRAMS\Quibbet.lnk"
  !include "${UNFILES}"
  Delete "$INSTDIR\${LIST_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The per-user folders above it, when the installation made them and nothing else lives there.
  RMDir "$LOCALAPPDATA\Programs"
  DeleteRegKey /ifempty /ifnovalues HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall"
  ; NSIS runs the uninstaller from a copy in a folder of its own under TEMP (so that uninstall.exe can
  ; go), which it deletes at the next restart; the folder goes with it once empty.
  ${If} $EXEDIR != $INSTDIR
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}

  ; The speech models stay: they are large, downloaded once, and other programs may share the cache.
  ; Their folder is the engine's: HF_HUB_CACHE, else HF_HOME\hub, else XDG_CACHE_HOME\huggingface\hub,
  ; else the user profile's .cache\huggingface\hub.
  ReadEnvStr $0 HF_HUB_CACHE
  ${If} $0 == ""
    ReadEnvStr $0 HF_HOME
    ${If} $0 != ""
      StrCpy $0 "$0\hub"
    ${Else}
      ReadEnvStr $0 XDG_CACHE_HOME
      ${If} $0 != ""
        StrCpy $0 "$0\huggingface\hub"
      ${Else}
        StrCpy $0 "$PROFILE\.cache\huggingface\hub"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  DetailPrint "The downloaded speech models are kept in $0"
  DetailPrint "The settings are kept in $APPDATA\Quibbet"
  MessageBox MB_OK|MB_ICONINFORMATION "Quibbet is removed.$\r$\n$\r$\nThe speech models it downloaded are kept in \
    $0 (delete the folders there whose names start with models-- to free their space).$\r$\n$\r$\nYour settings \
    are kept in $APPDATA\Quibbet." /SD IDOK
SectionEnd
