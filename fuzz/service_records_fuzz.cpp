// The readers of service answers: every record from JSON text, and the
// version text. What a reader accepts writes back to a value it reads again.
#include "tools/service_records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

template <class R>
void read_as(std::string_view text) {
    using namespace plovin::tools;
    auto record = read_record_text<R>(text);
    if (!record) return;
    (void)debug_form(*record);
    auto again = read_record<R>(write_record(*record));
    if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plovin::tools;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_as<ServerHostMap>(text);
    read_as<RemoteBakHostMap>(text);
    read_as<ClientVersion>(text);
    read_as<UpdateConfig>(text);
    read_as<TitleListInfo>(text);
    read_as<CoreInfo>(text);
    if (auto version = parse_client_version(text)) (void)client_version_text(*version);
    return 0;
}
