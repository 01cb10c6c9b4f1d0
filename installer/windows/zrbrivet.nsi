; The Windows setup of the Korvane Dravik pass-thru device: one 64-bit program that
; removes the earlier driver packages, installs the utilities, the remover and the
; pass-thru DLLs, writes the INI files that name the install directory, registers
; the device for 64-bit and 32-bit applications and installs an uninstaller.
;
; Built by make-setup.sh (the win64 build runs it), which passes:
;   VERSION     the product version, three numbers
;   OUTFILE     the setup to write
;   STAGE       a folder with the files to install (stripped):
;               DravikConfig64.exe j2534d64.dll zrbrivet.dll [brivet.exe]   x86-64
;               DravikConfig.exe j2534d32.dll Kestrune.exe                  i386
;               licence.txt, docs\*
;   DOCS_NSH    the generated include with the docs' install and uninstall lines
;   HAVE_BRIVET defined when the stage holds brivet.exe
;
; Exit codes (silent or not):
;   0  installed and registered for 64-bit and 32-bit applications
;   1  cancelled by the user
;   2  failed; the install log ($INSTDIR\install.log) says where
;   3  installed and registered for 64-bit applications, but a 32-bit step could
;      not run (no 32-bit support on this machine); the install log names it
; The uninstaller exits with 0, 1 or 2 likewise.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include MUI2.nsh
!include TextFunc.nsh
!include "legacy-packages.nsh"
!include "${DOCS_NSH}"

!define PRODUCT "Korvane Dravik"
!define PASSTHRU_ROOT "Software\PassThruSupport.04.04"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Korvane Dravik"
!define SHORTCUT "$SMPROGRAMS\Dravik Config Utility.lnk"
!define EXIT_FAILED 2
!define EXIT_NO_32BIT 3

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Korvane\Dravik"
; An upgrade goes where the earlier version is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "Korvane"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Korvane"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\licence.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Log          ; handle of the install log, empty while it is not open
Var No32Bit      ; 1 when a 32-bit step could not run
Var Wow64Dir     ; the WOW64 system directory, empty without WOW64
Var Can32        ; 1 when this machine runs 32-bit programs

; One line to the details list and the install log.
!define Log "!insertmacro ZR_LOG"
!macro ZR_LOG text
  Push `${text}`
  Call LogLine
!macroend
; The uninstaller has no log file; its lines go to the details list.
!define UnLog "!insertmacro ZR_UNLOG"
!macro ZR_UNLOG text
  DetailPrint `${text}`
!macroend

; Stops the setup with exit code 2 after logging why.
!define Fail "!insertmacro ZR_FAIL"
!macro ZR_FAIL text
  ${Log} `FAILED: ${text}`
  Call CloseLog
  SetErrorLevel ${EXIT_FAILED}
  Abort `${text}`
!macroend

Function LogLine
  Exch $0
  DetailPrint $0
  ${If} $Log != ""
    FileWrite $Log "$0$\r$\n"
  ${EndIf}
  Pop $0
FunctionEnd

Function CloseLog
  ${If} $Log != ""
    FileClose $Log
    StrCpy $Log ""
  ${EndIf}
FunctionEnd

; The system directory that 32-bit programs see (GetSystemWow64Directory), the
; directory the 32-bit utility names in its FunctionLibrary; empty without WOW64.
!macro ZR_WOW64_DIR un
Function ${un}FindWow64Dir
  System::Call 'kernel32::GetSystemWow64DirectoryW(w .r0, i ${NSIS_MAX_STRLEN}) i .r1'
  ${If} $1 = 0
    StrCpy $Wow64Dir ""
  ${Else}
    StrCpy $Wow64Dir $0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ZR_WOW64_DIR ""
!insertmacro ZR_WOW64_DIR "un."

; Can32: whether 32-bit programs run here, tried with the 32-bit command interpreter
; (Windows without its WOW64 part, or Wine without its 32-bit half, runs none).
!macro ZR_CAN32 un
Function ${un}FindCan32
  StrCpy $Can32 0
  ${If} $Wow64Dir != ""
  ${AndIf} ${FileExists} "$Wow64Dir\cmd.exe"
    nsExec::Exec `"$Wow64Dir\cmd.exe" /c exit 7`
    Pop $0
    ${If} $0 == "7"
      StrCpy $Can32 1
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ZR_CAN32 ""
!insertmacro ZR_CAN32 "un."

; $R0: the key name of the device entry (Vendor "Korvane", Name "Dravik", compared
; exactly) under the pass-thru root in the current registry view, or "".
Function FindDeviceEntry
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R0 ""
  StrCpy $R1 0
  ${Do}
    EnumRegKey $R2 HKLM "${PASSTHRU_ROOT}" $R1
    ${If} $R2 == ""
      ${ExitDo}
    ${EndIf}
    ReadRegStr $R3 HKLM "${PASSTHRU_ROOT}\$R2" "Vendor"
    ReadRegStr $R4 HKLM "${PASSTHRU_ROOT}\$R2" "Name"
    ${If} $R3 S== "Korvane"
    ${AndIf} $R4 S== "Dravik"
      StrCpy $R0 $R2
      ${ExitDo}
    ${EndIf}
    IntOp $R1 $R1 + 1
  ${Loop}
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd

; Runs the remover on one uninstall key and copies what it printed into the log.
!macro ZR_LEGACY_PACKAGE key
  Push `${key}`
  Call RunRemover
!macroend

Function RunRemover
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  ${Log} `Running: Kestrune.exe "$R0"`
  Delete "$PLUGINSDIR\remover.txt"
  nsExec::Exec `"$SYSDIR\cmd.exe" /c ""$PLUGINSDIR\Kestrune.exe" "$R0" > "$PLUGINSDIR\remover.txt" 2>&1"`
  Pop $R1
  ClearErrors
  FileOpen $R2 "$PLUGINSDIR\remover.txt" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $R2 $R3
      ${If} ${Errors}
        ${ExitDo}
      ${EndIf}
      ${TrimNewLines} $R3 $R3
      ${Log} `  | $R3`
    ${Loop}
    FileClose $R2
  ${EndIf}
  ${If} $R1 == "1"
    ${Log} "  the remover started the package's uninstaller"
  ${Else}
    ${Log} "  nothing to remove (exit code $R1)"
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

Function .onInit
  StrCpy $Log ""
  StrCpy $No32Bit 0
  ; A 64-bit program: 32-bit Windows refuses to start it at all.
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetRegView 64
  SetShellVarContext all
  InitPluginsDir
  CreateDirectory "$INSTDIR"
  ClearErrors
  FileOpen $Log "$INSTDIR\install.log" w
  ${If} ${Errors}
    StrCpy $Log ""
    ${Fail} "cannot write in $INSTDIR"
  ${EndIf}
  ${Log} "${PRODUCT} ${VERSION} setup into $INSTDIR"
  Call FindWow64Dir
  Call FindCan32

  ; 1. The earlier driver packages (legacy-packages.nsh), through the 32-bit remover.
  SetOutPath "$PLUGINSDIR"
  File "${STAGE}\Kestrune.exe"
  ; Run without arguments, it says so: the test whether 32-bit programs run here.
  nsExec::ExecToStack `"$PLUGINSDIR\Kestrune.exe"`
  Pop $0
  Pop $1
  StrCpy $1 $1 31
  ${If} $1 S!= "Not enough arguments passed in."
    StrCpy $No32Bit 1
    ${Log} "The remover (a 32-bit program) cannot run on this machine: earlier packages were not looked for"
  ${Else}
    !insertmacro ZR_LEGACY_PACKAGES
  ${EndIf}

  ; 2. Programs, licence and docs; the pass-thru DLLs where the utilities' entries
  ;    point (the system directory, and the WOW64 one for the 32-bit DLL).
  SetOutPath "$INSTDIR"
  ClearErrors
  File "${STAGE}\DravikConfig64.exe"
  File "${STAGE}\DravikConfig.exe"
  File "${STAGE}\Kestrune.exe"
  File "${STAGE}\zrbrivet.dll"
!ifdef HAVE_BRIVET
  File "${STAGE}\brivet.exe"
!endif
  File "${STAGE}\licence.txt"
  !insertmacro ZR_INSTALL_DOCS
  SetOutPath "$SYSDIR"
  File "${STAGE}\j2534d64.dll"
  ${If} $Wow64Dir != ""
    SetOutPath "$Wow64Dir"
    File "${STAGE}\j2534d32.dll"
  ${Else}
    StrCpy $No32Bit 1
    ${Log} "No WOW64 system directory: j2534d32.dll is not installed"
  ${EndIf}
  SetOutPath "$INSTDIR"
  ${If} ${Errors}
    ${Fail} "files could not be written"
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${Log} "Installed the programs in $INSTDIR and j2534d64.dll in $SYSDIR"
  ${If} $Wow64Dir != ""
    ${Log} "Installed j2534d32.dll in $Wow64Dir"
  ${EndIf}

  ; 3. The INI files from which the utilities take the install directory.
  ClearErrors
  WriteINIStr "$WINDIR\j2534d64.INI" "DefaultDirectory" "PresentPath" "$INSTDIR"
  WriteINIStr "$WINDIR\j2534d32.INI" "DefaultDirectory" "PresentPath" "$INSTDIR"
  ${If} ${Errors}
    ${Fail} "cannot write the INI files in $WINDIR"
  ${EndIf}
  FlushINI "$WINDIR\j2534d64.INI"
  FlushINI "$WINDIR\j2534d32.INI"
  ReadINIStr $0 "$WINDIR\j2534d64.INI" "DefaultDirectory" "PresentPath"
  ReadINIStr $1 "$WINDIR\j2534d32.INI" "DefaultDirectory" "PresentPath"
  ${If} $0 != "$INSTDIR"
  ${OrIf} $1 != "$INSTDIR"
    ${Fail} "cannot write the INI files in $WINDIR"
  ${EndIf}
  ${Log} "Wrote $WINDIR\j2534d64.INI and $WINDIR\j2534d32.INI"

  ; 4. The device entries. The utilities keep an existing entry's address, port,
  ;    logging and pins, so an upgrade keeps the user's settings.
  ${Log} `Running: "$INSTDIR\DravikConfig64.exe" /m`
  ClearErrors
  ExecWait `"$INSTDIR\DravikConfig64.exe" /m`
  ${If} ${Errors}
    ${Fail} "DravikConfig64.exe could not be started"
  ${EndIf}
  Call FindDeviceEntry
  ${If} $R0 == ""
    ${Fail} "DravikConfig64.exe wrote no device entry"
  ${EndIf}
  ${Log} "64-bit device entry: HKLM\${PASSTHRU_ROOT}\$R0"

  ${If} $Can32 = 0
    StrCpy $No32Bit 1
    ${Log} `Not run: "$INSTDIR\DravikConfig.exe" /m (this machine runs no 32-bit programs, nor 32-bit applications)`
  ${Else}
    ${Log} `Running: "$INSTDIR\DravikConfig.exe" /m`
    ClearErrors
    ExecWait `"$INSTDIR\DravikConfig.exe" /m`
    ${If} ${Errors}
      ${Fail} "DravikConfig.exe could not be started"
    ${EndIf}
    SetRegView 32
    Call FindDeviceEntry
    SetRegView 64
    ${If} $R0 == ""
      ${Fail} "DravikConfig.exe wrote no device entry"
    ${EndIf}
    ${Log} "32-bit device entry: HKLM\${PASSTHRU_ROOT}\$R0 (32-bit view)"
  ${EndIf}
  CreateShortcut "${SHORTCUT}" "$INSTDIR\DravikConfig64.exe"

  ; 5. The uninstaller in the list of installed programs.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} pass-thru device"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Korvane"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\DravikConfig64.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" `"$INSTDIR\uninstall.exe"`
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" `"$INSTDIR\uninstall.exe" /S`
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${Log} "Registered the uninstaller: HKLM\${UNINSTALL_KEY}"

  ${If} $No32Bit = 1
    ${Log} "Done, without the 32-bit steps named above (exit code ${EXIT_NO_32BIT})"
    SetErrorLevel ${EXIT_NO_32BIT}
  ${Else}
    ${Log} "Done"
  ${EndIf}
  Call CloseLog
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

; Removes what the setup installed, by name, and nothing else: a file the user
; put into the install folder keeps it (and the folder) in place.
Section "Uninstall"
  SetRegView 64
  SetShellVarContext all
  Call un.FindWow64Dir
  ; The device entries first, while the utilities are still there.
  ${UnLog} `Running: "$INSTDIR\DravikConfig64.exe" delete`
  ExecWait `"$INSTDIR\DravikConfig64.exe" delete`
  Call un.FindCan32
  ${If} $Can32 = 1
    ${UnLog} `Running: "$INSTDIR\DravikConfig.exe" delete`
    ExecWait `"$INSTDIR\DravikConfig.exe" delete`
  ${EndIf}

  Delete "${SHORTCUT}"
  Delete "$WINDIR\j2534d64.INI"
  Delete "$WINDIR\j2534d32.INI"
  Delete "$SYSDIR\j2534d64.dll"
  ${If} $Wow64Dir != ""
    Delete "$Wow64Dir\j2534d32.dll"
  ${EndIf}
  Delete "$INSTDIR\DravikConfig64.exe"
  Delete "$INSTDIR\DravikConfig.exe"
  Delete "$INSTDIR\Kestrune.exe"
  Delete "$INSTDIR\zrbrivet.dll"
  Delete "$INSTDIR\brivet.exe"
  Delete "$INSTDIR\licence.txt"
  Delete "$INSTDIR\install.log"
  !insertmacro ZR_UNINSTALL_DOCS
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The vendor folder of the default location, when nothing else is in it.
  RMDir "$PROGRAMFILES64\Korvane"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
