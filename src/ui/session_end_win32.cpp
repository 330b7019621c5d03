#include "base/logging.h"
#include "session_end.h"

#include <chrono>
#include <future>
#include <thread>
#include <windows.h>

namespace agent::ui {

namespace {

// How long the answer to WM_ENDSESSION waits for the orderly exit to end the process: past the
// exit's own bounds (the connection's close and the threads' grace), short of the minutes
// Windows waits before it ends a process that holds the end of the session up.
constexpr DWORD SESSION_END_WAIT_MS = 20000;

std::function<void()>& end_request() {
    static std::function<void()> end;
    return end;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_QUERYENDSESSION:
            return TRUE;  // nothing to save first: the agent may always end
        case WM_ENDSESSION:
            if (wparam != FALSE) {
                base::logger(base::AGENT_LOGGER)->info("Fim da sessão do Windows: encerrando");
                end_request()();
                // Returning lets Windows end the process at once: the main thread ends it first,
                // once the orderly exit is complete.
                Sleep(SESSION_END_WAIT_MS);
            }
            return 0;
        case WM_CLOSE:
            // Kept open: the process ends with the agent.
            base::logger(base::AGENT_LOGGER)->info("Encerramento solicitado por outro programa");
            end_request()();
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

void open_session_end_window(std::function<void()> end_gui_loop) {
    end_request() = std::move(end_gui_loop);
    std::promise<void> opened;
    auto done = opened.get_future();
    std::thread([opened = std::move(opened)]() mutable {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = window_procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = SESSION_END_WINDOW_CLASS;
        const bool registered = RegisterClassExW(&window_class) != 0;
        // A top-level window, never shown: a message-only window would get neither the end of
        // the session nor be found by FindWindow.
        const HWND window =
            registered
                ? CreateWindowExW(0, SESSION_END_WINDOW_CLASS, L"Quorvel Printer Agent",
                                  WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr)
                : nullptr;
        if (window == nullptr) {
            base::logger(base::AGENT_LOGGER)
                ->warn("Janela de fim de sessão indisponível (erro {})", GetLastError());
        }
        opened.set_value();
        if (window == nullptr) {
            return;
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }).detach();
    done.wait();
}

}  // namespace agent::ui
