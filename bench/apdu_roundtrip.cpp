// APDU round trip against the virtual card behind a private pcscd: through
// ManagedCard::send_apdu (blocking pool hop, try-locked cell, reader I/O
// guard, 64 KiB receive buffer) side by side with a bare SCardTransmit on a
// handle to the same card. Needs root (pcscd's fixed socket) and no other
// pcscd running; built only in test builds (it uses the test rig).
#include <benchmark/benchmark.h>
#include <winscard.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "pcsc_rig.hpp"
#include "smart_card/card.hpp"

namespace {

using namespace vqt;

struct Rig {
    test::PcscRig rig{1};
    std::unique_ptr<test::VirtualCardControl> card = rig.card(0);
    Rig() {
        card->insert();
        if (!rig.wait_for_card(rig.reader_name(0), true)) throw std::runtime_error("card not seen");
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_ManagedCardSendApdu(benchmark::State& state) {
    auto card = smart_card::card::ManagedCard::create(rig().rig.reader_name(0), platform::pcsc::PROTOCOL_T1);
    if (!card) {
        state.SkipWithError(card.error().message().c_str());
        return;
    }
    asio::io_context ioc;
    for (auto _ : state) {
        bool ok = false;
        ioc.restart();
        asio::co_spawn(ioc, card->send_apdu("00A4020C020002", "BENCH"),
                       [&](std::exception_ptr e, std::expected<std::string, smart_card::card::ApduError> r) {
                           ok = !e && r.has_value();
                       });
        ioc.run();
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    std::move(*card).release();
}
BENCHMARK(BM_ManagedCardSendApdu)->UseRealTime();

void BM_BareSCardTransmit(benchmark::State& state) {
    const std::string reader = rig().rig.reader_name(0);  // starts pcscd before the context
    SCARDCONTEXT ctx;
    SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    SCARDHANDLE h;
    DWORD proto;
    auto rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto);
    if (rv != SCARD_S_SUCCESS) {
        state.SkipWithError(("connect failed: " + std::string(platform::pcsc::result_name(static_cast<std::uint32_t>(rv)))).c_str());
        SCardReleaseContext(ctx);
        return;
    }
    const unsigned char apdu[] = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x02};
    unsigned char rx[258];
    for (auto _ : state) {
        DWORD len = sizeof rx;
        if (SCardTransmit(h, SCARD_PCI_T1, apdu, sizeof apdu, nullptr, rx, &len) != SCARD_S_SUCCESS) {
            state.SkipWithError("transmit failed");
            break;
        }
    }
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
}
BENCHMARK(BM_BareSCardTransmit)->UseRealTime();

}  // namespace
