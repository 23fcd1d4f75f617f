// The fake model program on Windows, built twice, as `claude.exe` and as `ccs.exe`, into one
// folder that the suites put first on PATH. It keeps the contract of tests/fixtures/fake-claude/claude
// (read that first): without FAKE_CLAUDE_DIR it reads its standard input and exits 0; with it,
// each call claims $FAKE_CLAUDE_DIR/calls/N (made exclusively, so concurrent calls never share one)
// and records argv, name, cwd, env and stdin there, replies from script/N.KIND else
// script/default.KIND (out, err, exit, delay, hold, files/, nostdin) and writes calls/N/done last.
// Texts are UTF-8. Where the POSIX fake can be found by its environment, this one also records
// `pid` (its process id, decimal) first thing after claiming its folder, so that the suites can
// tell which of its calls still run.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/utf8.hpp"

namespace fs = std::filesystem;

namespace {

std::string utf8(std::wstring_view text) { return talvo::utf16_to_utf8(std::u16string(text.begin(), text.end())); }

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(DWORD which, const std::string& text) {
    const HANDLE h = ::GetStdHandle(which);
    for (std::size_t done = 0; done < text.size();) {
        DWORD wrote = 0;
        if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) || wrote == 0) return;
        done += wrote;
    }
}

std::string read_stdin() {
    std::string text;
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return text;
    char buf[65536];
    DWORD got = 0;
    while (::ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
    return text;
}

std::optional<std::wstring> env_value(const wchar_t* name) {
    std::wstring value(512, L'\0');
    for (;;) {
        const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::nullopt;
        if (n < value.size()) return value.substr(0, n);
        value.resize(n);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const auto dir = env_value(L"FAKE_CLAUDE_DIR");
    if (!dir || dir->empty()) {
        (void)read_stdin();
        return 0;
    }
    const fs::path root(*dir);
    std::error_code ec;
    fs::create_directories(root / "calls", ec);
    if (!fs::is_directory(root / "calls")) return 97;
    int n = 1;
    fs::path call;
    for (;; ++n) {
        if (n > 100000) return 98;
        call = root / "calls" / std::to_wstring(n);
        if (::CreateDirectoryW(call.c_str(), nullptr)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return 98;
    }
    write_file(call / "pid", std::to_string(::GetCurrentProcessId()));

    // script/N.KIND, else script/default.KIND.
    const auto pick = [&](const std::string& kind) -> std::optional<fs::path> {
        for (const std::string which : {std::to_string(n), std::string("default")}) {
            const fs::path candidate = root / "script" / (which + "." + kind);
            if (fs::exists(candidate, ec)) return candidate;
        }
        return std::nullopt;
    };

    std::string args;
    for (int i = 1; i < argc; ++i) {
        args += utf8(argv[i]);
        args.push_back('\0');
    }
    write_file(call / "argv", args);
    wchar_t self[MAX_PATH * 4];
    const DWORD len = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    write_file(call / "name", utf8(fs::path(std::wstring(self, len)).stem().wstring()));
    write_file(call / "cwd", utf8(fs::current_path(ec).wstring()));
    std::string env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
            env += utf8(p);
            env.push_back('\0');
        }
        ::FreeEnvironmentStringsW(block);
    }
    write_file(call / "env", env);
    write_file(call / "stdin", pick("nostdin") ? std::string() : read_stdin());

    if (const auto delay = pick("delay")) ::Sleep(static_cast<DWORD>(std::atof(read_file(*delay).c_str()) * 1000));
    if (pick("hold"))
        while (!fs::exists(call / "release", ec)) ::Sleep(50);
    if (const auto files = pick("files"); files && fs::is_directory(*files)) {
        const fs::path here = fs::current_path(ec);
        for (fs::recursive_directory_iterator it(*files, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path to = here / fs::relative(it->path(), *files);
            std::error_code step;
            if (it->is_directory()) fs::create_directories(to, step);
            else fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, step);
        }
    }
    if (const auto out = pick("out")) put(STD_OUTPUT_HANDLE, read_file(*out));
    if (const auto err = pick("err")) put(STD_ERROR_HANDLE, read_file(*err));
    int status = 0;
    if (const auto exit_file = pick("exit")) status = std::atoi(read_file(*exit_file).c_str());
    write_file(call / "done", "");
    return status;
}
