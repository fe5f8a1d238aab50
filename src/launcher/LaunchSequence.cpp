#include "launcher/LaunchSequence.hpp"

#include "launcher/ConsoleLine.hpp"
#include "launcher/StartupBanner.hpp"
#include "platform/Browser.hpp"
#include "platform/Console.hpp"
#include "platform/Environment.hpp"
#include "platform/SystemError.hpp"
#include "web/WebService.hpp"

#include <string>
#include <system_error>

namespace portico::launcher {

namespace {

constexpr std::string_view kCreditLine = "Portico " PORTICO_VERSION_TEXT;
constexpr std::string_view kHomePage = PORTICO_HOME_PAGE;

} // namespace

int RunLaunchSequence() {
    platform::RaiseOpenFileLimit();
    // Console writes to a closed pipe are ignored like every other console failure.
    platform::IgnoreBrokenPipeSignal();

    WriteConsoleLine({kNoticeLead, kPageUrl});
    WriteConsoleLine({kCreditLine});
    WriteConsoleLine({kHomePage});
    WriteConsoleLine({kSeparator});

    // A browser that cannot be opened is worth one line, never a reason not to serve.
    if (const auto failure = platform::OpenInBrowser(kPageUrl)) {
        WriteConsoleLine({*failure});
    }

    web::WebService service;
    service.RegisterStaticRoute("/", "./");
    bool listening = false;
    const std::error_code error =
        service.StartService(kListenAddress, [&service, &listening](std::string_view localAddress) {
            listening = true;
            PrintStartupBanner(localAddress, false, service.HandlerCount());
        });
    // Serving that ends after it began is no failure of the start; only a listener that
    // could not be opened is reported, so a second copy does not vanish without a word.
    if (error && !listening) {
        platform::WriteStandardError(std::string(kListenFailurePrefix) +
                                     platform::ErrorText(error) + "\n");
        return 1;
    }
    return 0;
}

} // namespace portico::launcher
