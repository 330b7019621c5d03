; The Windows setup program of the agent, in Brazilian Portuguese. scripts/windows-package builds
; it with makensis from the windows preset's ready-to-run folder and passes:
;   VERSION   X.Y.Z, the project's version
;   LISTS     the folder of install_files.nsh and uninstall_files.nsh (the files it installs)
;   ICON      the program's icon                  OUT_FILE  the setup program to write
;   SIGN_PKCS12, SIGN_PASSWORD_FILE (optional)    sign the uninstaller on its way in
;
; Per machine, for every user: the program folder under Program Files (with the licences of the
; code of others it carries: THIRD-PARTY.txt, licenses\), the Start-menu entry
; "Quorvel - Agente de Impressão" and the "Apps & features" entry (the program's own licence in
; its comments, THIRD-PARTY.txt as its read-me). Nothing else: the agent
; itself writes each user's settings and Run key value when that user runs it.
;
; /S installs (and, given to the uninstaller, uninstalls) without a question; /D=<folder> chooses
; the folder. Exit status: 0 done, 1 cancelled by the person, 2 failed (nothing was changed).
;
; Over a running agent (an upgrade) it ends the agent the way Windows ends programs: WM_CLOSE to
; the agent's own hidden window (class QuorvelPrinterAgentWindow), then waits for its process to
; end; it checks that the program's files can be replaced before it replaces any, and starts the
; new agent again for the person who installs.

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

!define PRODUCT "Quorvel - Agente de Impressão"
!define PUBLISHER "Quorvel"
!define DIAGNOSIS "Diagnóstico da Impressão"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelPrinterAgent"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuorvelPrinterAgent"
!define LICENSE_NOTE "Software proprietário da Quorvel: todos os direitos reservados. Componentes de terceiros e as suas licenças: THIRD-PARTY.txt e licenses\ na pasta do programa."
!define AGENT_WINDOW_CLASS "QuorvelPrinterAgentWindow"
!define DEFAULT_DIR "$PROGRAMFILES64\Quorvel\Agente de Impressão"
; How long the agent has to end after WM_CLOSE (its own exit is bounded well within it).
!define AGENT_END_WAIT_MS 30000

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "${DEFAULT_DIR}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
; A file that cannot be written ends the setup with a failure rather than being skipped.
AllowSkipFiles off
BrandingText "${PRODUCT} ${VERSION}"

!ifdef SIGN_PKCS12
!uninstfinalize 'osslsigncode sign -pkcs12 "${SIGN_PKCS12}" -readpass "${SIGN_PASSWORD_FILE}" -h sha256 -n "${PRODUCT}" -in "%1" -out "%1.signed" >/dev/null && mv "%1.signed" "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar o Agente de Impressão agora"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgentOpen
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"

Var WasRunning

; Ends the agents running in this session: WM_CLOSE to each one's window, then a bounded wait
; for its process. $R9: 0 none was running, 1 ended, -1 one did not end in time.
!macro END_RUNNING_AGENTS
    StrCpy $R9 0
    ${Do}
        FindWindow $R0 "${AGENT_WINDOW_CLASS}"
        ${IfThen} $R0 = 0 ${|} ${ExitDo} ${|}
        System::Call "user32::GetWindowThreadProcessId(p R0, *i .R1) i"
        ; SYNCHRONIZE: enough to wait for the end.
        System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i R1) p .R2"
        SendMessage $R0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
        ${If} $R2 P<> 0
            System::Call "kernel32::WaitForSingleObject(p R2, i ${AGENT_END_WAIT_MS}) i .R3"
            System::Call "kernel32::CloseHandle(p R2)"
        ${Else}
            ; Without a handle: the window goes with the process.
            StrCpy $R3 258
            StrCpy $R4 0
            ${Do}
                System::Call "user32::IsWindow(p R0) i .R5"
                ${If} $R5 = 0
                    StrCpy $R3 0
                    ${ExitDo}
                ${EndIf}
                Sleep 100
                IntOp $R4 $R4 + 100
            ${LoopUntil} $R4 >= ${AGENT_END_WAIT_MS}
        ${EndIf}
        ${If} $R3 <> 0
            StrCpy $R9 -1
            ${ExitDo}
        ${EndIf}
        StrCpy $R9 1
    ${Loop}
!macroend

; $R8 = 1 when the installed program is in use: run by another user, say, whose agent this
; session cannot reach. Windows refuses to open a running program for writing. (The result is
; kept in a register: LogicLib's ${Errors} clears the error flag it tests.)
!macro CHECK_NOT_IN_USE
    StrCpy $R8 0
    ${If} ${FileExists} "$INSTDIR\printer_agent.exe"
        ClearErrors
        FileOpen $R0 "$INSTDIR\printer_agent.exe" a
        ${If} ${Errors}
            StrCpy $R8 1
        ${Else}
            FileClose $R0
        ${EndIf}
    ${EndIf}
!macroend

; Starts the agent as the person signed in, not with the installer's administrator rights:
; Explorer, which runs as that person, opens a shortcut to it (a shortcut, since Explorer passes
; no arguments on). Then waits (bounded) for the agent's window, so that the shortcut is read
; before the installer's temporary folder goes.
!macro START_AGENT ARGS
    InitPluginsDir
    CreateShortcut "$PLUGINSDIR\start.lnk" "$INSTDIR\printer_agent.exe" "${ARGS}"
    ${If} ${FileExists} "$WINDIR\explorer.exe"
        Exec '"$WINDIR\explorer.exe" "$PLUGINSDIR\start.lnk"'
    ${Else}
        Exec '"$INSTDIR\printer_agent.exe" ${ARGS}'
    ${EndIf}
    StrCpy $R4 0
    ${Do}
        FindWindow $R0 "${AGENT_WINDOW_CLASS}"
        ${IfThen} $R0 <> 0 ${|} ${ExitDo} ${|}
        Sleep 200
        IntOp $R4 $R4 + 200
    ${LoopUntil} $R4 >= 15000
!macroend

Function StartAgentOpen
    ${If} $WasRunning = 0
        !insertmacro START_AGENT ""
    ${EndIf}
FunctionEnd

Function .onInit
    SetRegView 64
    StrCpy $WasRunning 0
FunctionEnd

Section "Agente de Impressão" SecMain
    SectionIn RO
    SetShellVarContext all
    !insertmacro END_RUNNING_AGENTS
    ${If} $R9 = -1
        MessageBox MB_ICONSTOP "O Agente de Impressão em execução não foi encerrado. Nada foi alterado; feche o agente e tente novamente." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
    ${IfThen} $R9 = 1 ${|} StrCpy $WasRunning 1 ${|}
    !insertmacro CHECK_NOT_IN_USE
    ${If} $R8 = 1
        MessageBox MB_ICONSTOP "O Agente de Impressão está em uso (talvez por outro usuário deste computador). Nada foi alterado; encerre-o e tente novamente." /SD IDOK
        ${If} $WasRunning = 1
            !insertmacro START_AGENT "--background"
        ${EndIf}
        SetErrorLevel 2
        Abort
    ${EndIf}

    !include "${LISTS}\install_files.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\printer_agent.exe" "" \
        "$INSTDIR\printer_agent.exe" 0
    ; The self-diagnosis: the same report as --diagnose, in a window, beside a running agent.
    CreateShortcut "$SMPROGRAMS\${DIAGNOSIS}.lnk" "$INSTDIR\printer_agent.exe" \
        "--diagnose-window" "$INSTDIR\printer_agent.exe" 0

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    ; The program's own licence, and where the licences of the code of others it carries are.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Comments" "${LICENSE_NOTE}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Readme" "$INSTDIR\THIRD-PARTY.txt"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\printer_agent.exe,0"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    ; Where an upgrade installs again.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; An upgrade over a running agent starts the new one again (as the Run key does).
    ${If} $WasRunning = 1
        !insertmacro START_AGENT "--background"
    ${EndIf}
SectionEnd

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    !insertmacro END_RUNNING_AGENTS
    ${If} $R9 = -1
        MessageBox MB_ICONSTOP "O Agente de Impressão em execução não foi encerrado. Nada foi removido." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}
    !insertmacro CHECK_NOT_IN_USE
    ${If} $R8 = 1
        MessageBox MB_ICONSTOP "O Agente de Impressão está em uso (talvez por outro usuário deste computador). Nada foi removido." /SD IDOK
        SetErrorLevel 2
        Abort
    ${EndIf}

    !include "${LISTS}\uninstall_files.nsh"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ${If} "$INSTDIR" == "${DEFAULT_DIR}"
        RMDir "$PROGRAMFILES64\Quorvel"
    ${EndIf}
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$SMPROGRAMS\${DIAGNOSIS}.lnk"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    ; The installing person's start at login; the settings folders stay.
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
SectionEnd
