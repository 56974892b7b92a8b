/*
 * Answers the command-line options that finish without starting a mode. run_command walks the
 * arguments from left to right and stops at the first one it knows: help and version print to
 * `out`, while the two site options go through option_value to edit_lists, which loads the
 * configuration, allows or blocks the site's origin in it and saves it again. The result is the
 * process's exit status: 0 for done, 1 when the settings could not be read or saved, 2 when the
 * URL is not a site's address.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <cstdio>

#include "app/appconfig.h"
#include "app/fsutil.h"
#include "app/site_lists.h"

namespace kestrel::app {

std::string help_text() {
    return fmt::format(
        "{name} {version} — печат от уеб сайтове на принтерите на този компютър\n"
        "\n"
        "Употреба: {id} [опция]\n"
        "\n"
        "  (без опция)          програмата в системната лента\n"
        "  --show               програмата в лентата, с отворен прозорец\n"
        "  --console            само локалният сървър, без прозорци; Ctrl+C го спира\n"
        "  --allow-site URL     допуска сайта (записва го в allowed_origins) и излиза\n"
        "  --block-site URL     блокира сайта (записва го в blocked_origins) и излиза\n"
        "  --selftest=ФАЙЛ      самопроверка, отчетът отива във ФАЙЛ\n"
        "  --version            версията\n"
        "  --help               този текст\n"
        "\n"
        "Сървърът слуша на ws://localhost:{port}; тестовата страница е http://localhost:{port}/,\n"
        "описанието за разработчици на сайтове — http://localhost:{port}/sites.md.\n"
        "Променливите KESTREL_HOST и KESTREL_PORT сменят адреса само за това пускане.\n"
        "Настройките са в {config}; работещ сървър чете промените в него сам.\n",
        fmt::arg("name", APP_NAME), fmt::arg("version", APP_VERSION), fmt::arg("id", APP_ID),
        fmt::arg("port", DEFAULT_PORT), fmt::arg("config", path_text(config_path())));
}

std::string version_text() {
    return fmt::format("{} {}", APP_NAME, APP_VERSION);
}

namespace {

// The value of `--name URL` or `--name=URL`; "" when the option is there without a value.
std::optional<std::string> option_value(const std::vector<std::string>& args, size_t i,
                                        const std::string& name) {
    const std::string& a = args[i];
    // The next argument is taken whatever it looks like: `--allow-site --help` yields the URL
    // "--help". With nothing after the option the result is an empty string, not nullopt, so
    // edit_lists still gets to answer.
    if (a == name) return i + 1 < args.size() ? args[i + 1] : std::string();
    if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
    return std::nullopt;
}

int edit_lists(const std::string& url, bool allow, std::FILE* out, std::FILE* err) {
    auto origin = origin_of_url(url);
    if (!origin) {
        std::fprintf(err, "%s\n",
                     fmt::format("„{}“ не е адрес на сайт — пример: https://shop.example", url).c_str());
        return 2;
    }
    try {
        // Loading is inside the try as well, so a failure of either step ends as status 1 and no
        // success line is printed.
        Config config = load_config();
        save_config(allow ? with_site_allowed(config, *origin) : with_site_blocked(config, *origin));
    } catch (const std::exception& e) {
        std::fprintf(err, "%s\n", fmt::format("Настройките не се записаха: {}", e.what()).c_str());
        return 1;
    }
    std::fprintf(out, "%s\n",
                 fmt::format("{} {} ({}); работещ сървър го прилага сам.",
                             allow ? "Допуснат:" : "Блокиран:", *origin, path_text(config_path()))
                     .c_str());
    return 0;
}

}  // namespace

std::optional<int> run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            // Written as plain text, not as a format, since the settings path in it may hold a
            // percent sign.
            std::fputs(help_text().c_str(), out);
            return 0;
        }
        if (a == "--version") {
            std::fprintf(out, "%s\n", version_text().c_str());
            return 0;
        }
        for (bool allow : {true, false}) {
            if (auto url = option_value(args, i, allow ? "--allow-site" : "--block-site"))
                return edit_lists(*url, allow, out, err);
        }
    }
    // Unknown arguments are passed over without an error; no value tells the caller that nothing
    // here was asked for.
    return std::nullopt;
}

}  // namespace kestrel::app
