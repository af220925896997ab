// The progress window on Windows. A thread of its own makes the window and serves its messages,
// so that the unpacking never waits for it: the main thread only stores the bar's value, which
// the window's timer picks up, and reads whether the user has closed the window.
//
// The pictures come from the image's own resources: the icon's PNG (RT_ICON 1, 256x256, shown at
// a quarter of that) or the product's picture (RT_RCDATA 1), decoded by WIC. COM and the common
// controls are loaded from System32 on this thread when the window is made, and only then: a
// launcher that never shows the window loads neither.
#include "win32.h"

#include <commctrl.h>
#include <initguid.h>   // the GUIDs of wincodec.h defined here, so that no import library is needed
#include <objbase.h>
#include <wincodec.h>

#include <atomic>

namespace pal::os {
namespace {

constexpr const wchar_t* class_name = L"OrbaltOnefileProgress";
constexpr UINT close_message = WM_APP + 1;
constexpr UINT_PTR timer_id = 1;
constexpr UINT timer_ms = 40;
constexpr DWORD close_wait_ms = 500;
constexpr DWORD thread_stack = 1 << 20;

// The layout, in pixels of a window that is not DPI-aware (the system scales it).
constexpr int margin = 16;
constexpr int icon_source = 256;   // the icon's PNG, as onefile build checks it
constexpr int icon_shown = 64;
constexpr int text_width = 300;
constexpr int bar_height = 16;
constexpr int picture_min_width = 240;

// What the main thread and the window's thread share; one window per process.
struct window_state {
    std::atomic<std::uint32_t> permille{0};
    std::atomic<bool> closing{false};          // close_progress_window asked
    std::atomic<bool> closed_by_user{false};   // WM_CLOSE came
    std::atomic<HWND> window{nullptr};
    bool in_use = false;                       // under state_lock
    HANDLE thread = nullptr;
    wchar_t title[256] = {};
    bool picture = false;
};

window_state the_window;
SRWLOCK state_lock = SRWLOCK_INIT;

// The window thread's own: what it paints and the bar it updates.
struct painting {
    HBITMAP bitmap = nullptr;   // the icon or the picture, blended onto the background
    int bitmap_width = 0, bitmap_height = 0;
    POINT bitmap_at{};
    bool texts = true;          // the product's name and "Starting…" beside the icon
    RECT name_box{}, line_box{};
    HFONT name_font = nullptr, line_font = nullptr;
    HWND bar = nullptr;
    std::uint32_t shown = ~0u;
};

painting paint_state;

// ---- pictures -------------------------------------------------------------------------------------

template <class Function>
Function procedure(HMODULE module, const char* name) {
    return module != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                             : nullptr;
}

template <class Interface>
void release(Interface*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// The bytes of the image's resource `id` of `type`, or null.
const void* own_resource(LPCWSTR type, WORD id, DWORD* size) {
    HMODULE image = GetModuleHandleW(nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(image, found);
    *size = SizeofResource(image, found);
    return loaded != nullptr && *size > 0 ? LockResource(loaded) : nullptr;
}

// The PNG at `bytes` as premultiplied BGRA pixels, top-down, from the heap (null when WIC cannot
// decode it).
unsigned char* decode_png(IWICImagingFactory* factory, const void* bytes, DWORD size, UINT* width, UINT* height) {
    IWICStream* stream = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    unsigned char* pixels = nullptr;
    bool ok = SUCCEEDED(factory->CreateStream(&stream)) &&
              SUCCEEDED(stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), size)) &&
              SUCCEEDED(factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) &&
              SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(frame->GetSize(width, height)) &&
              *width > 0 && *height > 0 && *width <= 4096 && *height <= 4096 &&
              SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
              SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                              0.0, WICBitmapPaletteTypeCustom));
    if (ok) {
        UINT stride = *width * 4;
        pixels = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, std::size_t{stride} * *height));
        if (pixels != nullptr && FAILED(converter->CopyPixels(nullptr, stride, stride * *height, pixels))) {
            HeapFree(GetProcessHeap(), 0, pixels);
            pixels = nullptr;
        }
    }
    release(converter);
    release(frame);
    release(decoder);
    release(stream);
    return pixels;
}

// Shrinks premultiplied pixels by a whole factor, each output pixel the mean of its square:
// WIC's scalers differ from system to system (some only pick the nearest pixel).
void shrink(unsigned char* pixels, UINT width, UINT height, UINT factor) {
    UINT out_width = width / factor, out_height = height / factor;
    for (UINT y = 0; y < out_height; ++y)
        for (UINT x = 0; x < out_width; ++x)
            for (UINT channel = 0; channel < 4; ++channel) {
                UINT sum = 0;
                for (UINT dy = 0; dy < factor; ++dy)
                    for (UINT dx = 0; dx < factor; ++dx)
                        sum += pixels[((y * factor + dy) * width + x * factor + dx) * 4 + channel];
                pixels[(y * out_width + x) * 4 + channel] = static_cast<unsigned char>(sum / (factor * factor));
            }
}

// A bitmap of the premultiplied pixels laid over the background colour.
HBITMAP blended_bitmap(const unsigned char* pixels, int width, int height, COLORREF background) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;   // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) return bitmap;
    const unsigned back[3] = {GetBValue(background), GetGValue(background), GetRValue(background)};
    auto* out = static_cast<unsigned char*>(bits);
    for (int i = 0; i < width * height; ++i) {
        unsigned alpha = pixels[i * 4 + 3];
        for (int c = 0; c < 3; ++c)
            out[i * 4 + c] = static_cast<unsigned char>(pixels[i * 4 + c] + back[c] * (255 - alpha) / 255);
        out[i * 4 + 3] = 0;
    }
    return bitmap;
}

// The picture (or the icon) into paint_state.bitmap, through COM on this thread; false when
// there is none to show.
bool load_picture(bool picture) {
    HMODULE ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto initialize = procedure<HRESULT(WINAPI*)(LPVOID, DWORD)>(ole, "CoInitializeEx");
    auto create = procedure<HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*)>(ole, "CoCreateInstance");
    auto uninitialize = procedure<void(WINAPI*)()>(ole, "CoUninitialize");
    if (initialize == nullptr || create == nullptr || uninitialize == nullptr) return false;
    if (FAILED(initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) return false;
    IWICImagingFactory* factory = nullptr;
    unsigned char* pixels = nullptr;
    UINT width = 0, height = 0;
    if (SUCCEEDED(create(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWICImagingFactory),
                         reinterpret_cast<void**>(&factory)))) {
        DWORD size = 0;
        const void* png = picture ? own_resource(MAKEINTRESOURCEW(10), 1, &size)    // RT_RCDATA
                                 : own_resource(MAKEINTRESOURCEW(3), 1, &size);   // RT_ICON
        if (png != nullptr) pixels = decode_png(factory, png, size, &width, &height);
        if (pixels != nullptr && !picture) {
            if (width != icon_source || height != icon_source) {
                HeapFree(GetProcessHeap(), 0, pixels);
                pixels = nullptr;
            } else {
                shrink(pixels, width, height, icon_source / icon_shown);
                width = height = icon_shown;
            }
        }
        release(factory);
    }
    uninitialize();
    if (pixels == nullptr) return false;
    paint_state.bitmap = blended_bitmap(pixels, static_cast<int>(width), static_cast<int>(height),
                                        GetSysColor(COLOR_BTNFACE));
    paint_state.bitmap_width = static_cast<int>(width);
    paint_state.bitmap_height = static_cast<int>(height);
    HeapFree(GetProcessHeap(), 0, pixels);
    return paint_state.bitmap != nullptr;
}

// ---- the window -----------------------------------------------------------------------------------

void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (paint_state.bitmap != nullptr) {
        HDC memory = CreateCompatibleDC(dc);
        HGDIOBJ previous = SelectObject(memory, paint_state.bitmap);
        BitBlt(dc, paint_state.bitmap_at.x, paint_state.bitmap_at.y, paint_state.bitmap_width,
               paint_state.bitmap_height, memory, 0, 0, SRCCOPY);
        SelectObject(memory, previous);
        DeleteDC(memory);
    }
    if (paint_state.texts) {
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
        const UINT format = DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | DT_VCENTER;
        HGDIOBJ previous = SelectObject(dc, paint_state.name_font != nullptr ? paint_state.name_font
                                                                             : GetStockObject(DEFAULT_GUI_FONT));
        DrawTextW(dc, the_window.title, -1, &paint_state.name_box, format);
        SelectObject(dc, paint_state.line_font != nullptr ? paint_state.line_font : GetStockObject(DEFAULT_GUI_FONT));
        DrawTextW(dc, L"Starting\u2026", -1, &paint_state.line_box, format);
        SelectObject(dc, previous);
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_TIMER: {
            std::uint32_t permille = the_window.permille.load();
            if (paint_state.bar != nullptr && permille != paint_state.shown) {
                SendMessageW(paint_state.bar, PBM_SETPOS, permille, 0);
                paint_state.shown = permille;
            }
            if (the_window.closing.load()) DestroyWindow(window);
            return 0;
        }
        case close_message:
            DestroyWindow(window);
            return 0;
        case WM_CLOSE:   // the close button, Alt+F4, the taskbar: the run is cancelled
            the_window.closed_by_user.store(true);
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            KillTimer(window, timer_id);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The fonts of message boxes: the product's name larger and bold, the line as it is.
void make_fonts() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) return;
    paint_state.line_font = CreateFontIndirectW(&metrics.lfMessageFont);
    LOGFONTW name = metrics.lfMessageFont;
    name.lfWeight = FW_BOLD;
    name.lfHeight = name.lfHeight * 5 / 4;
    paint_state.name_font = CreateFontIndirectW(&name);
}

// The work area of the monitor where the user is: the foreground window's, else the cursor's,
// else the primary one.
RECT work_area() {
    HMONITOR monitor = nullptr;
    if (HWND foreground = GetForegroundWindow(); foreground != nullptr)
        monitor = MonitorFromWindow(foreground, MONITOR_DEFAULTTONULL);
    POINT cursor;
    if (monitor == nullptr && GetCursorPos(&cursor)) monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONULL);
    if (monitor == nullptr) monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
        RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        return screen;
    }
    return info.rcWork;
}

// Lays the window out: the client size, where the picture, the texts and the bar go.
SIZE lay_out(bool picture, RECT* bar) {
    SIZE client;
    if (picture) {
        paint_state.texts = false;
        client.cx = paint_state.bitmap_width > picture_min_width ? paint_state.bitmap_width : picture_min_width;
        client.cy = paint_state.bitmap_height + margin + bar_height + margin;
        paint_state.bitmap_at = POINT{(client.cx - paint_state.bitmap_width) / 2, 0};
        *bar = RECT{margin, paint_state.bitmap_height + margin, client.cx - margin,
                    paint_state.bitmap_height + margin + bar_height};
        return client;
    }
    int text_left = margin + icon_shown + margin;
    client.cx = text_left + text_width + margin;
    client.cy = margin + icon_shown + margin + bar_height + margin;
    paint_state.bitmap_at = POINT{margin, margin};
    paint_state.name_box = RECT{text_left, margin, client.cx - margin, margin + icon_shown / 2};
    paint_state.line_box = RECT{text_left, margin + icon_shown / 2, client.cx - margin, margin + icon_shown};
    *bar = RECT{margin, margin + icon_shown + margin, client.cx - margin, margin + icon_shown + margin + bar_height};
    return client;
}

HWND make_window() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    HMODULE common = LoadLibraryExW(L"comctl32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (auto init = procedure<BOOL(WINAPI*)(const INITCOMMONCONTROLSEX*)>(common, "InitCommonControlsEx"))
        init(&controls);

    bool picture = the_window.picture && load_picture(true);
    if (!picture) load_picture(false);   // the icon and the texts, also when the picture fails
    make_fonts();

    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));   // IDC_ARROW;
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    type.lpszClassName = class_name;
    type.hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                               GetSystemMetrics(SM_CYICON), 0));
    type.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (RegisterClassExW(&type) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;

    RECT bar;
    SIZE client = lay_out(picture, &bar);
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU, extended = WS_EX_TOPMOST;
    RECT frame{0, 0, client.cx, client.cy};
    AdjustWindowRectEx(&frame, style, FALSE, extended);
    int width = frame.right - frame.left, height = frame.bottom - frame.top;
    RECT work = work_area();
    int x = work.left + (work.right - work.left - width) / 2, y = work.top + (work.bottom - work.top - height) / 2;
    if (x < work.left) x = work.left;
    if (y < work.top) y = work.top;
    HWND window = CreateWindowExW(extended, class_name, the_window.title, style, x, y, width, height, nullptr, nullptr,
                                  instance, nullptr);
    if (window == nullptr) return nullptr;
    paint_state.bar = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, bar.left, bar.top,
                                      bar.right - bar.left, bar.bottom - bar.top, window, nullptr, instance, nullptr);
    if (paint_state.bar != nullptr) SendMessageW(paint_state.bar, PBM_SETRANGE32, 0, 1000);
    return window;
}

void let_go_of_paint_state() {
    if (paint_state.bitmap != nullptr) DeleteObject(paint_state.bitmap);
    if (paint_state.name_font != nullptr) DeleteObject(paint_state.name_font);
    if (paint_state.line_font != nullptr) DeleteObject(paint_state.line_font);
    paint_state = painting{};
    UnregisterClassW(class_name, GetModuleHandleW(nullptr));
}

DWORD WINAPI window_thread(void*) {
    if (the_window.closing.load()) return 0;
    HWND window = make_window();
    if (window != nullptr) {
        the_window.window.store(window);
        // A close asked while the window was being made: it never shows.
        if (the_window.closing.load()) {
            DestroyWindow(window);
        } else {
            SetTimer(window, timer_id, timer_ms, nullptr);
            ShowWindow(window, SW_SHOWNOACTIVATE);
            UpdateWindow(window);
        }
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        the_window.window.store(nullptr);
    }
    let_go_of_paint_state();
    return 0;
}

}  // namespace

handle open_progress_window(const progress_look* look) {
    AcquireSRWLockExclusive(&state_lock);
    // The thread of a window closed before it was made may have ended since.
    if (the_window.in_use && the_window.closing.load() && the_window.thread != nullptr &&
        WaitForSingleObject(the_window.thread, 0) == WAIT_OBJECT_0) {
        CloseHandle(the_window.thread);
        the_window.thread = nullptr;
        the_window.in_use = false;
    }
    handle opened = nullptr;
    if (!the_window.in_use) {
        the_window.permille.store(0);
        the_window.closing.store(false);
        the_window.closed_by_user.store(false);
        the_window.window.store(nullptr);
        std::size_t n = 0;
        for (; look->product != nullptr && look->product[n] != 0 && n + 1 < sizeof the_window.title / sizeof(wchar_t); ++n)
            the_window.title[n] = static_cast<wchar_t>(look->product[n]);
        the_window.title[n] = 0;
        the_window.picture = look->picture;
        the_window.thread = CreateThread(nullptr, thread_stack, window_thread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                         nullptr);
        if (the_window.thread != nullptr) {
            the_window.in_use = true;
            opened = &the_window;
        }
    }
    ReleaseSRWLockExclusive(&state_lock);
    return opened;
}

bool update_progress_window(handle window, std::uint32_t permille) {
    auto* state = static_cast<window_state*>(window);
    if (state != &the_window) {
        SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    state->permille.store(permille, std::memory_order_relaxed);
    return !state->closed_by_user.load(std::memory_order_relaxed);
}

void close_progress_window(handle window) {
    if (static_cast<window_state*>(window) != &the_window) return;
    AcquireSRWLockExclusive(&state_lock);
    if (the_window.in_use && the_window.thread != nullptr) {
        // The thread stores the window it made and then looks at `closing`; here it is the other
        // way round, so either this side sees the window or the thread sees the close and never
        // shows it. A window still being made (the first window of a process may take a second
        // under a slow desktop) is not waited for: the unpacking has finished and the application
        // must not wait for a window that nobody will see.
        the_window.closing.store(true);
        HWND made = the_window.window.load();
        if (made == nullptr) {
            ReleaseSRWLockExclusive(&state_lock);
            return;
        }
        PostMessageW(made, close_message, 0, 0);
        // A shown window is gone before this returns, at once on Windows. A thread that takes
        // longer (Wine waiting for a window manager) is left to end by itself rather than hold up
        // the application, and the window stays unusable for this process.
        if (WaitForSingleObject(the_window.thread, close_wait_ms) == WAIT_OBJECT_0) {
            CloseHandle(the_window.thread);
            the_window.thread = nullptr;
            the_window.in_use = false;
        }
    }
    ReleaseSRWLockExclusive(&state_lock);
}

}  // namespace pal::os
