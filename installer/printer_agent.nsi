; The Windows setup program of the agent, in Brazilian Portuguese. scripts/windows-package builds
; it with makensis from the windows preset's ready-to-run folder and passes:
;   VERSION   X.Y.Z, the project's version
;   LISTS     the folder of install_files.nsh and uninstall_files.nsh (the files it installs)
;   ICON      the program's icon                  OUT_FILE  the setup program to write
;   SIDE_PICTURE  the welcome and finish pages' side picture (assets/installer_side.bmp)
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
; For IT, the machine's settings: /ENVIRONMENT= /SERVER_URL= /PRINTER_NAME= /RECEIPT_MODEL=
; /START_WITH_WINDOWS= /AUTO_CONNECT= /TOKENFILE= (or /TOKEN=). Checked before anything changes (a
; bad one: a message, exit status 2); once the files are in, the installed agent writes them
; itself (printer_agent.exe --provision, the values in QUORVEL_PROVISION_* variables of its own
; environment, never on a command line or in a file in the clear): the machine's defaults file
; and the token with the machine's DPAPI, both in %ProgramData%\Quorvel. /TOKENFILE= names a
; file of one line of UTF-8, the token, which the agent reads (and checks) itself: the token is
; then in no process list or deployment log, as /TOKEN= is. A value holding a double quote is
; refused rather than cut at it (a token with one goes in the file). Parameters not given keep
; what was provisioned before, so an upgrade without any keeps everything.
;
; The folder is new, empty, or the one this program was installed to before: a folder holding
; another program's files is refused (its same-named DLLs would be overwritten, and deleted at
; uninstall), and so is a junction or link, or a folder that another account owns (an empty
; folder a user made first could be made theirs again). It gets the administrators as its owner
; and Program Files' access list whatever its parent's: administrators and the system full,
; users read and run, nothing inherited, so no user can replace what every user's agent runs at
; sign-in and the uninstaller runs elevated.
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
!include TextFunc.nsh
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
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_PICTURE}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Iniciar o Agente de Impressão agora"
!define MUI_FINISHPAGE_RUN_FUNCTION StartAgentOpen
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishShow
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
; The machine's settings given on the command line ("" when not given).
Var P_ENVIRONMENT
Var P_SERVER_URL
Var P_PRINTER_NAME
Var P_RECEIPT_MODEL
Var P_START_WITH_WINDOWS
Var P_AUTO_CONNECT
Var P_TOKEN
Var P_TOKEN_FILE
; 1 when the value ParamValue read holds a double quote, which it would end at.
Var ParamQuote
; 1 when the account that runs the setup is not the one signed in (elevated with an IT account).
Var OtherAccount
; The text ShowError shows.
Var ErrorText

!define FOREIGN_FOLDER_TEXT "A pasta escolhida já contém arquivos de outro programa. Nada foi alterado; escolha uma pasta nova ou vazia."
!define LINKED_FOLDER_TEXT "A pasta escolhida é uma junção ou um link para outro lugar. Nada foi alterado; escolha uma pasta nova ou vazia."
!define OWNED_FOLDER_TEXT "A pasta escolhida pertence a outra conta, não aos administradores. Nada foi alterado; apague-a ou escolha uma pasta nova."
!define MOVABLE_PARENT_TEXT "A pasta escolhida fica dentro de $R5, que outras contas podem renomear ou substituir. Nada foi alterado; escolha uma pasta dentro de Arquivos de Programas ou de uma pasta só dos administradores."
!define NOT_STARTED_TEXT "O agente não foi iniciado: a instalação foi feita com outra conta. Abra-o pelo menu Iniciar com a conta de quem o usa."

; $R7 = 1 when $INSTDIR holds anything and is not where this program was installed before (that
; folder is known by the uninstall entry and holds the uninstaller).
!macro CHECK_FOLDER_IS_OURS
    StrCpy $R7 0
    ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
    ${OrIf} "$R0" != "$INSTDIR"
        ClearErrors
        FindFirst $R1 $R2 "$INSTDIR\*.*"
        ${Unless} ${Errors}
            ${DoWhile} "$R2" != ""
                ${If} "$R2" != "."
                ${AndIf} "$R2" != ".."
                    StrCpy $R7 1
                    ${ExitDo}
                ${EndIf}
                FindNext $R1 $R2
            ${Loop}
            FindClose $R1
        ${EndUnless}
    ${EndIf}
!macroend

; Gives $INSTDIR (made first if new) Program Files' access list, passed on to what it holds,
; with the administrators as its owner (set first: the owner may always change the list). A
; folder that was there before (an empty one a user made, given with /D=) is trusted only when
; it is a folder of its own, not a junction or a link (the list would be set on what it points
; at), and its owner is the administrators, the system, the installer service or this account;
; a user who owns it could change its list again afterwards.
; Its parents first (PrepareFolderParents, of the package's steps' DLL): each one that is there
; must be one no other account may rename or replace, and the missing ones are made with the
; same access list.
; $R7 = 0 when done, -1 a junction or link, -2 owned by another account, -3 a parent another
; account could move ($R5 names it), else the system's error number (a folder that was made here
; is removed).
!macro SECURE_FOLDER
    InitPluginsDir
    File "/oname=$PLUGINSDIR\quorvel_setup.dll" "${LISTS}\msi_actions.dll"
    System::Call '$PLUGINSDIR\quorvel_setup.dll::PrepareFolderParents(w "$INSTDIR", w .R5, i ${NSIS_MAX_STRLEN}) i .R7 ?u'
    ${If} $R7 == "error"
        StrCpy $R7 126  ; ERROR_MOD_NOT_FOUND
    ${ElseIf} $R7 = -65535  ; MOVABLE_PARENT
        StrCpy $R7 -3
    ${EndIf}
    StrCpy $R6 0
    ${If} $R7 = 0
        ; New only when this very call makes it: a name that is there in any form (a junction
        ; whose target does not exist yet, say) is checked as a folder that was there.
        System::Call 'kernel32::CreateDirectoryW(w "$INSTDIR", p 0) i .r0'
        ${IfThen} $0 <> 0 ${|} StrCpy $R6 1 ${|}
    ${EndIf}
    ${If} $R7 = 0
    ${AndIf} $R6 = 0
        ; FILE_ATTRIBUTE_REPARSE_POINT, of the name itself (not of what it points at).
        System::Call 'kernel32::GetFileAttributesW(w "$INSTDIR") i .r0'
        IntOp $1 $0 & 0x400
        ${If} $0 = -1
            StrCpy $R7 2
        ${ElseIf} $1 <> 0
            StrCpy $R7 -1
        ${Else}
            ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
            System::Call 'advapi32::GetNamedSecurityInfoW(w "$INSTDIR", i 1, i 1, *p .r1, p 0, p 0, p 0, *p .r2) i .r0'
            ${If} $0 <> 0
                StrCpy $R7 $0
            ${Else}
                StrCpy $R7 -2
                ; WinBuiltinAdministratorsSid (26), WinLocalSystemSid (22)
                System::Call 'advapi32::IsWellKnownSid(p r1, i 26) i .r0'
                ${IfThen} $0 <> 0 ${|} StrCpy $R7 0 ${|}
                System::Call 'advapi32::IsWellKnownSid(p r1, i 22) i .r0'
                ${IfThen} $0 <> 0 ${|} StrCpy $R7 0 ${|}
                ; NT SERVICE\TrustedInstaller
                System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", *p .r3) i .r0'
                ${If} $0 <> 0
                    System::Call 'advapi32::EqualSid(p r1, p r3) i .r0'
                    ${IfThen} $0 <> 0 ${|} StrCpy $R7 0 ${|}
                    System::Call 'kernel32::LocalFree(p r3)'
                ${EndIf}
                ; This account (TOKEN_QUERY; TokenUser = 1; a TOKEN_USER starts with its SID).
                System::Call 'kernel32::GetCurrentProcess() p .r3'
                System::Call 'advapi32::OpenProcessToken(p r3, i 8, *p .r4) i .r0'
                ${If} $0 <> 0
                    System::Alloc 256
                    Pop $5
                    System::Call 'advapi32::GetTokenInformation(p r4, i 1, p r5, i 256, *i .r3) i .r0'
                    System::Call 'kernel32::CloseHandle(p r4)'
                    ${If} $0 <> 0
                        System::Call '*$5(p .r3)'
                        System::Call 'advapi32::EqualSid(p r1, p r3) i .r0'
                        ${IfThen} $0 <> 0 ${|} StrCpy $R7 0 ${|}
                    ${EndIf}
                    System::Free $5
                ${EndIf}
                System::Call 'kernel32::LocalFree(p r2)'
            ${EndIf}
        ${EndIf}
    ${EndIf}
    ${If} $R7 = 0
        System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-32-544", *p .r3) i .r0'
        ${If} $0 = 0
            System::Call 'kernel32::GetLastError() i .R7'
        ${Else}
            System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 1, p r3, p 0, p 0, p 0) i .R7'
            System::Call 'kernel32::LocalFree(p r3)'
        ${EndIf}
    ${EndIf}
    ${If} $R7 = 0
        ; SYSTEM and Administrators: full control; Users: read and execute (0x1200a9). "P": not
        ; inherited from the parent; OICI: what the folder holds takes the same.
        System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .R0, p 0) i .R1 ?e'
        Pop $R2
        ${If} $R1 = 0
            StrCpy $R7 $R2
        ${Else}
            System::Call 'advapi32::GetSecurityDescriptorDacl(p R0, *i .R3, *p .R4, *i .R5) i .R1'
            ; SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
            System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p R4, p 0) i .R7'
            System::Call 'kernel32::LocalFree(p R0)'
        ${EndIf}
    ${EndIf}
    ${If} $R7 <> 0
    ${AndIf} $R6 = 1
        RMDir "$INSTDIR"
    ${EndIf}
!macroend

; $OtherAccount = 1 when the desktop (the shell's window) belongs to another user than this
; process, or its user cannot be read: then nothing started from here runs as the person signed
; in. Without a shell window (none to ask) it stays 0.
!macro CHECK_ACCOUNT
    StrCpy $OtherAccount 0
    System::Call 'user32::GetShellWindow() p .R0'
    ${If} $R0 P<> 0
        StrCpy $OtherAccount 1
        System::Call 'user32::GetWindowThreadProcessId(p R0, *i .R1) i'
        ; PROCESS_QUERY_LIMITED_INFORMATION
        System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i R1) p .R2'
        ${If} $R2 P<> 0
            System::Alloc 256
            Pop $R4
            System::Alloc 256
            Pop $R5
            ; TOKEN_QUERY; TokenUser = 1. A TOKEN_USER starts with its SID's address.
            System::Call 'advapi32::OpenProcessToken(p R2, i 8, *p .R6) i .R7'
            ${If} $R7 <> 0
                System::Call 'advapi32::GetTokenInformation(p R6, i 1, p R4, i 256, *i .R8) i .R7'
                System::Call 'kernel32::CloseHandle(p R6)'
            ${EndIf}
            ${If} $R7 <> 0
                System::Call 'kernel32::GetCurrentProcess() p .R3'
                System::Call 'advapi32::OpenProcessToken(p R3, i 8, *p .R6) i .R7'
                ${If} $R7 <> 0
                    System::Call 'advapi32::GetTokenInformation(p R6, i 1, p R5, i 256, *i .R8) i .R7'
                    System::Call 'kernel32::CloseHandle(p R6)'
                ${EndIf}
            ${EndIf}
            ${If} $R7 <> 0
                System::Call '*$R4(p .R6)'
                System::Call '*$R5(p .R8)'
                System::Call 'advapi32::EqualSid(p R6, p R8) i .R7'
                ${IfThen} $R7 <> 0 ${|} StrCpy $OtherAccount 0 ${|}
            ${EndIf}
            System::Free $R4
            System::Free $R5
            System::Call 'kernel32::CloseHandle(p R2)'
        ${EndIf}
    ${EndIf}
!macroend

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
    ${AndIf} $OtherAccount = 0
        !insertmacro START_AGENT ""
    ${EndIf}
FunctionEnd

; Another account installed: the offer to start the agent would start it as that account, so the
; page says why it is not started instead.
Function FinishShow
    ${If} $OtherAccount = 1
        SendMessage $mui.FinishPage.Run ${BM_SETCHECK} 0 0
        ShowWindow $mui.FinishPage.Run ${SW_HIDE}
        SendMessage $mui.FinishPage.Text ${WM_SETTEXT} 0 "STR:$(MUI_TEXT_FINISH_INFO_TEXT)$\r$\n$\r$\n${NOT_STARTED_TEXT}"
    ${EndIf}
FunctionEnd

Function DirectoryLeave
    !insertmacro CHECK_FOLDER_IS_OURS
    ${If} $R7 = 1
        MessageBox MB_ICONSTOP "${FOREIGN_FOLDER_TEXT}"
        Abort
    ${EndIf}
FunctionEnd

; $ErrorText to the person, in a message box; a silent setup writes it (UTF-8) to the standard
; error it was given, if any, where a deployment tool or a redirection keeps it: without it IT
; would see an exit status only.
Function ShowError
    MessageBox MB_ICONSTOP "$ErrorText" /SD IDOK
    ${If} ${Silent}
        Push $0
        Push $1
        Push $2
        Push $3
        Push $4
        System::Call 'kernel32::GetStdHandle(i -12) p .r0'
        ${If} $0 P<> 0
        ${AndIf} $0 P<> -1
            StrCpy $1 "$ErrorText$\r$\n"
            System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i .r2'
            ${If} $2 > 1
                System::Alloc $2
                Pop $3
                System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p r3, i r2, p 0, p 0) i'
                IntOp $2 $2 - 1
                System::Call 'kernel32::WriteFile(p r0, p r3, i r2, *i .r4, p 0) i'
                System::Free $3
            ${EndIf}
        ${EndIf}
        Pop $4
        Pop $3
        Pop $2
        Pop $1
        Pop $0
    ${EndIf}
FunctionEnd

!macro REFUSE_PARAMETER text
    StrCpy $ErrorText "${text} Nada foi alterado."
    Call ShowError
    SetErrorLevel 2
    Abort
!macroend

; $R2 = the value of the option $R1 ("/NAME=", any letter case) in the command line $R0, "" when
; absent. The value runs to the next blank, or is quoted: /NAME="a b" or "/NAME=a b". (FileFunc's
; GetOptions ends a value at its next "/", which cuts a URL.) $ParamQuote = 1 when the value holds
; a double quote (one inside an unquoted value, or a closing quote followed by more of it): such
; a value cannot be read whole.
Function ParamValue
    StrCpy $R2 ""
    StrCpy $ParamQuote 0
    StrLen $R3 $R1
    StrLen $R4 $R0
    StrCpy $R5 0
    ${DoWhile} $R5 < $R4
        StrCpy $R6 $R0 $R3 $R5
        StrCpy $R7 " "
        ${If} $R5 > 0
            IntOp $R8 $R5 - 1
            StrCpy $R7 $R0 1 $R8
        ${EndIf}
        ${If} $R7 != " "
        ${AndIf} $R7 != '"'
            StrCpy $R6 ""  ; the name inside another value: not an option
        ${EndIf}
        ${If} $R6 == $R1
            IntOp $R5 $R5 + $R3
            StrCpy $R8 " "
            ${If} $R7 == '"'
                StrCpy $R8 '"'
            ${Else}
                StrCpy $R6 $R0 1 $R5
                ${If} $R6 == '"'
                    StrCpy $R8 '"'
                    IntOp $R5 $R5 + 1
                ${EndIf}
            ${EndIf}
            ${DoWhile} $R5 < $R4
                StrCpy $R6 $R0 1 $R5
                ${If} $R6 == $R8
                    ${If} $R8 == '"'
                        IntOp $R5 $R5 + 1
                        StrCpy $R6 $R0 1 $R5
                        ${If} $R6 != " "
                        ${AndIf} $R6 != ""
                            StrCpy $ParamQuote 1
                        ${EndIf}
                    ${EndIf}
                    ${ExitDo}
                ${EndIf}
                ${IfThen} $R6 == '"' ${|} StrCpy $ParamQuote 1 ${|}
                StrCpy $R2 "$R2$R6"
                IntOp $R5 $R5 + 1
            ${Loop}
            Return
        ${EndIf}
        IntOp $R5 $R5 + 1
    ${Loop}
FunctionEnd

!macro PARAM name var
    StrCpy $R1 "/${name}="
    Call ParamValue
    StrCpy ${var} $R2
    ${If} $ParamQuote = 1
        !insertmacro REFUSE_PARAMETER "${name}: um valor com aspas ($\") não pode ser lido inteiro da linha de comando (um token com aspas vai em /TOKENFILE=, um arquivo)."
    ${EndIf}
!macroend

; Reads the machine's settings from the command line and checks them; a bad one ends the setup
; before anything changes.
Function ReadParameters
    ${GetParameters} $R0
    !insertmacro PARAM ENVIRONMENT $P_ENVIRONMENT
    !insertmacro PARAM SERVER_URL $P_SERVER_URL
    !insertmacro PARAM PRINTER_NAME $P_PRINTER_NAME
    !insertmacro PARAM RECEIPT_MODEL $P_RECEIPT_MODEL
    !insertmacro PARAM START_WITH_WINDOWS $P_START_WITH_WINDOWS
    !insertmacro PARAM AUTO_CONNECT $P_AUTO_CONNECT
    !insertmacro PARAM TOKEN $P_TOKEN
    !insertmacro PARAM TOKENFILE $P_TOKEN_FILE
    ${If} $P_TOKEN_FILE != ""
        ${If} $P_TOKEN != ""
            !insertmacro REFUSE_PARAMETER "TOKEN e TOKENFILE: dê só um dos dois."
        ${EndIf}
        ; The agent reads it later, from another folder: the full path. (GetFullPathName gives
        ; nothing for a folder that does not exist: the message names the value as given.)
        StrCpy $R1 $P_TOKEN_FILE
        GetFullPathName $P_TOKEN_FILE $P_TOKEN_FILE
        ${If} $P_TOKEN_FILE == ""
            !insertmacro REFUSE_PARAMETER "TOKENFILE=$R1: o arquivo não foi encontrado."
        ${EndIf}
        ${IfNot} ${FileExists} $P_TOKEN_FILE
            !insertmacro REFUSE_PARAMETER "TOKENFILE=$P_TOKEN_FILE: o arquivo não foi encontrado."
        ${EndIf}
    ${EndIf}
    ${If} $P_ENVIRONMENT != ""
    ${AndIf} $P_ENVIRONMENT S!= "localhost"
    ${AndIf} $P_ENVIRONMENT S!= "homologacao"
    ${AndIf} $P_ENVIRONMENT S!= "producao_br"
    ${AndIf} $P_ENVIRONMENT S!= "producao_us"
    ${AndIf} $P_ENVIRONMENT S!= "custom"
        !insertmacro REFUSE_PARAMETER "ENVIRONMENT=$P_ENVIRONMENT: ambiente desconhecido (use localhost, homologacao, producao_br, producao_us ou custom)."
    ${EndIf}
    ${If} $P_SERVER_URL != ""
        StrCpy $R1 $P_SERVER_URL 5
        StrCpy $R2 $P_SERVER_URL 6
        ${If} $R1 != "ws://"
        ${AndIf} $R2 != "wss://"
            !insertmacro REFUSE_PARAMETER "SERVER_URL=$P_SERVER_URL: a URL do servidor deve começar com ws:// ou wss://."
        ${EndIf}
    ${ElseIf} $P_ENVIRONMENT S== "custom"
        !insertmacro REFUSE_PARAMETER "ENVIRONMENT=custom: falta SERVER_URL, o endereço do servidor."
    ${EndIf}
    ${If} $P_RECEIPT_MODEL != ""
    ${AndIf} $P_RECEIPT_MODEL S!= "default"
    ${AndIf} $P_RECEIPT_MODEL S!= "thermal_classic"
        !insertmacro REFUSE_PARAMETER "RECEIPT_MODEL=$P_RECEIPT_MODEL: modelo de comprovante desconhecido (use default ou thermal_classic)."
    ${EndIf}
    ${If} $P_START_WITH_WINDOWS != ""
    ${AndIf} $P_START_WITH_WINDOWS != "1"
    ${AndIf} $P_START_WITH_WINDOWS != "0"
    ${AndIf} $P_START_WITH_WINDOWS != "true"
    ${AndIf} $P_START_WITH_WINDOWS != "false"
        !insertmacro REFUSE_PARAMETER "START_WITH_WINDOWS=$P_START_WITH_WINDOWS: use 1 ou 0."
    ${EndIf}
    ${If} $P_AUTO_CONNECT != ""
    ${AndIf} $P_AUTO_CONNECT != "1"
    ${AndIf} $P_AUTO_CONNECT != "0"
    ${AndIf} $P_AUTO_CONNECT != "true"
    ${AndIf} $P_AUTO_CONNECT != "false"
        !insertmacro REFUSE_PARAMETER "AUTO_CONNECT=$P_AUTO_CONNECT: use 1 ou 0."
    ${EndIf}
FunctionEnd

; Hands the parameters given to the installed agent, which writes them. $R9 = its exit status,
; 0 when there was nothing to write, -1 when it could not be run; $R6 = what it said (its reason
; for a refusal, asked of it as UTF-16, the text nsExec reads without a code page). (Each value goes to the call from a register, not written into
; its text, so that no character of it can end the text early.)
!macro PROVISION_ONE name value
    ${If} ${value} != ""
        StrCpy $R0 ${value}
        System::Call 'kernel32::SetEnvironmentVariableW(w "QUORVEL_PROVISION_${name}", w R0) i'
        StrCpy $R8 1
    ${EndIf}
!macroend
Function Provision
    StrCpy $R8 0
    StrCpy $R9 0
    !insertmacro PROVISION_ONE ENVIRONMENT $P_ENVIRONMENT
    !insertmacro PROVISION_ONE SERVER_URL $P_SERVER_URL
    !insertmacro PROVISION_ONE PRINTER_NAME $P_PRINTER_NAME
    !insertmacro PROVISION_ONE RECEIPT_MODEL $P_RECEIPT_MODEL
    !insertmacro PROVISION_ONE START_WITH_WINDOWS $P_START_WITH_WINDOWS
    !insertmacro PROVISION_ONE AUTO_CONNECT $P_AUTO_CONNECT
    !insertmacro PROVISION_ONE TOKEN $P_TOKEN
    !insertmacro PROVISION_ONE TOKEN_FILE $P_TOKEN_FILE
    StrCpy $R6 ""
    ${If} $R8 = 1
        System::Call 'kernel32::SetEnvironmentVariableW(w "QUORVEL_PROVISION_UTF16", w "1") i'
        nsExec::ExecToStack '"$INSTDIR\printer_agent.exe" --provision'
        Pop $R9
        Pop $R6
        ${If} $R9 == "error"
        ${OrIf} $R9 == "timeout"
            StrCpy $R6 "o agente instalado não pôde ser iniciado ($R9)"
            StrCpy $R9 -1
        ${EndIf}
        System::Call 'kernel32::SetEnvironmentVariableW(w "QUORVEL_PROVISION_UTF16", p 0) i'
        System::Call 'kernel32::SetEnvironmentVariableW(w "QUORVEL_PROVISION_TOKEN", p 0) i'
        System::Call 'kernel32::SetEnvironmentVariableW(w "QUORVEL_PROVISION_TOKEN_FILE", p 0) i'
    ${EndIf}
FunctionEnd

Function .onInit
    SetRegView 64
    StrCpy $WasRunning 0
    Call ReadParameters
    !insertmacro CHECK_ACCOUNT
FunctionEnd

Section "Agente de Impressão" SecMain
    SectionIn RO
    SetShellVarContext all
    !insertmacro CHECK_FOLDER_IS_OURS
    ${If} $R7 = 1
        StrCpy $ErrorText "${FOREIGN_FOLDER_TEXT}"
        Call ShowError
        SetErrorLevel 2
        Abort
    ${EndIf}
    !insertmacro END_RUNNING_AGENTS
    ${If} $R9 = -1
        StrCpy $ErrorText "O Agente de Impressão em execução não foi encerrado. Nada foi alterado; feche o agente e tente novamente."
        Call ShowError
        SetErrorLevel 2
        Abort
    ${EndIf}
    ${IfThen} $R9 = 1 ${|} StrCpy $WasRunning 1 ${|}
    !insertmacro CHECK_NOT_IN_USE
    ${If} $R8 = 1
        StrCpy $ErrorText "O Agente de Impressão está em uso (talvez por outro usuário deste computador). Nada foi alterado; encerre-o e tente novamente."
        Call ShowError
        ${If} $WasRunning = 1
            !insertmacro START_AGENT "--background"
        ${EndIf}
        SetErrorLevel 2
        Abort
    ${EndIf}

    !insertmacro SECURE_FOLDER
    ${If} $R7 <> 0
        ${If} $R7 = -1
            StrCpy $ErrorText "${LINKED_FOLDER_TEXT}"
            Call ShowError
        ${ElseIf} $R7 = -2
            StrCpy $ErrorText "${OWNED_FOLDER_TEXT}"
            Call ShowError
        ${ElseIf} $R7 = -3
            StrCpy $ErrorText "${MOVABLE_PARENT_TEXT}"
            Call ShowError
        ${Else}
            StrCpy $ErrorText "Não foi possível proteger a pasta de instalação (erro $R7). Nada foi alterado."
            Call ShowError
        ${EndIf}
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

    Call Provision
    ${If} $R9 <> 0
        ; The reason without its line end (and the BOM of the UTF-16 it came as).
        ${TrimNewLines} $R6 $R6
        StrCpy $R5 $R6 1
        ${IfThen} $R5 == "${U+FEFF}" ${|} StrCpy $R6 $R6 "" 1 ${|}
        ${If} $R6 == ""
            StrCpy $R6 "erro $R9"
        ${EndIf}
        StrCpy $ErrorText "O programa foi instalado, mas as configurações da máquina não puderam ser gravadas: $R6"
        Call ShowError
        SetErrorLevel 2
    ${EndIf}

    ; An upgrade over a running agent starts the new one again (as the Run key does), unless
    ; another account installs: it would start as that account.
    ${If} $WasRunning = 1
        ${If} $OtherAccount = 0
            !insertmacro START_AGENT "--background"
        ${Else}
            DetailPrint "${NOT_STARTED_TEXT}"
        ${EndIf}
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
