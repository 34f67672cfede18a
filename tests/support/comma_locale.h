// A locale whose decimal separator is a comma, in force for the creating
// thread while the object lives: what a Qt host sets for a German or French
// user. Installed locales are tried first; otherwise one is compiled with
// localedef and put in a private folder (LOCPATH). Header only; its users
// link `zendri_fixture_cache`.
#pragma once

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/fixture_cache.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zendri::test {

class CommaLocale {
public:
    CommaLocale() {
        for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "fr_FR.utf8"})
            if ((locale_ = newlocale(LC_ALL_MASK, name, locale_t(0)))) break;
        if (!locale_) compile();
        if (locale_) previous_ = uselocale(locale_);
    }
    ~CommaLocale() {
        if (locale_) {
            uselocale(previous_);
            freelocale(locale_);
        }
        if (!folder_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder_, ec);
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool active() const { return locale_ != locale_t(0); }

private:
    void compile() {
        folder_ = std::filesystem::temp_directory_path() / ("zendri-locale-" + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        // localedef spends seconds of CPU on the UTF-8 character map: the
        // locale is compiled once per build folder and copied after.
        const std::string command = "localedef -i de_DE -f UTF-8";
        if (ec || !fill_from_cache(folder_, command, {}, [&](const std::filesystem::path& into) {
                return std::system((command + " '" + (into / "de_DE.UTF-8").string() + "' >/dev/null 2>&1").c_str()) == 0;
            }))
            return;
        const char* old = std::getenv("LOCPATH");
        const std::string saved = old ? old : "";
        ::setenv("LOCPATH", folder_.c_str(), 1);
#if defined(__SANITIZE_ADDRESS__)
        // With LOCPATH set, the C library keeps a search-path record it never
        // frees: not a leak of ours.
        __lsan_disable();
#endif
        locale_ = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0));
#if defined(__SANITIZE_ADDRESS__)
        __lsan_enable();
#endif
        if (old)
            ::setenv("LOCPATH", saved.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }

    locale_t locale_ = locale_t(0), previous_ = locale_t(0);
    std::filesystem::path folder_;
};

}  // namespace zendri::test
