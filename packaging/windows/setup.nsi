; The Windows setup program: a per-user install under %LOCALAPPDATA%\Programs,
; a Start-menu shortcut and an uninstaller with its entry in Apps & features.
;
;   makensis -DPRODUCT_NAME=… -DIDENTIFIER=… -DVERSION=… -DEXE_NAME=….exe
;            -DEXE_FILE=<program file> -DICON=<.ico> -DPUBLISHER=… -DOUTFILE=<setup.exe>
;            packaging/windows/setup.nsi
;
; Switches besides NSIS's own /S (silent) and /D=<folder>:
;   /P       passive: progress only, no question asked
;   /R       start the program after installing, with the arguments after /ARGS
;   /UPDATE  installing over a running copy that is about to end: wait for its file
;   /ARGS …  everything after it is the program's command line
; The updater starts "setup.exe /P /R /UPDATE /ARGS <the program's arguments>".

Unicode true
; The x86 stub does not start where only 64-bit Windows programs run.
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
${StrStr}

!ifdef AUTHENTICODE
; The uninstaller that the setup writes is signed as the setup is.
!uninstfinalize '"${AUTHENTICODE}" "%1"'
!endif

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT_NAME} Setup"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${IDENTIFIER}"

Var Passive
Var Restart
Var Update
Var ProgramArgs

Page directory SkipWhenPassive
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${GetParameters} $0
  ; The program's arguments are everything after /ARGS; our switches come before it.
  StrCpy $ProgramArgs ""
  ${StrStr} $1 $0 "/ARGS"
  ${If} $1 != ""
    StrLen $2 $0
    StrLen $3 $1
    IntOp $2 $2 - $3
    StrCpy $0 $0 $2
    StrCpy $ProgramArgs $1 "" 5
    ; One separating space.
    StrCpy $3 $ProgramArgs 1
    ${If} $3 == " "
      StrCpy $ProgramArgs $ProgramArgs "" 1
    ${EndIf}
  ${EndIf}
  ; GetOptions matches prefixes: "/P" would also match "/PX", which no caller sends.
  StrCpy $Passive 0
  StrCpy $Restart 0
  StrCpy $Update 0
  ClearErrors
  ${GetOptions} "$0 " "/P " $2
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} "$0 " "/R " $2
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ClearErrors
  ${GetOptions} "$0 " "/UPDATE " $2
  ${IfNot} ${Errors}
    StrCpy $Update 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; An updating program has just been told to end; its file may still be in
  ; use for a moment.
  StrCpy $9 0
  SetOverwrite try
retry:
  ClearErrors
  File "/oname=${EXE_NAME}" "${EXE_FILE}"
  !ifdef LOADER_FILE
  ; The web engine's loader, which the running program holds open too.
  File "/oname=WebView2Loader.dll" "${LOADER_FILE}"
  !endif
  ${If} ${Errors}
    IntOp $9 $9 + 1
    ${If} $Update == 1
    ${AndIf} $9 < 60
      Sleep 500
      Goto retry
    ${EndIf}
    SetErrorLevel 2
    Abort "Cannot write $INSTDIR\${EXE_NAME}: the program may still be running."
  ${EndIf}
  SetOverwrite on

  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXE_NAME}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${EXE_NAME}$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Without the web engine the program cannot show its page: the program
  ; looks for the WebView2 Runtime and, when Windows has none, says so and
  ; offers Microsoft's download page. Not in a silent install, nor in an
  ; update, which runs over a program that was running.
  ${IfNot} ${Silent}
  ${AndIf} $Update == 0
    ExecWait '"$INSTDIR\${EXE_NAME}" --check-webview2-runtime'
  ${EndIf}

  ${If} $Restart == 1
    Exec '"$INSTDIR\${EXE_NAME}" $ProgramArgs'
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; A running copy is asked to end first (it saves its session) and its start
  ; at sign-in goes; the value again here, should the program not run. The
  ; user's data folder stays.
  ExecWait '"$INSTDIR\${EXE_NAME}" --uninstall'
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "${PRODUCT_NAME}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
