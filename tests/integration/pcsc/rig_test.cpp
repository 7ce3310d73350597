// The rig itself: pcscd sees the virtual card come and go, and the card
// answers SELECT and READ BINARY with offsets like a tachograph card.
#include <gtest/gtest.h>
#include <winscard.h>

#include "pcsc_rig.hpp"

namespace vqt::test {
namespace {

std::vector<std::uint8_t> transmit(SCARDHANDLE h, DWORD proto, std::vector<std::uint8_t> cmd) {
    std::vector<std::uint8_t> rx(300);
    DWORD len = rx.size();
    auto pci = proto == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    LONG rv = SCardTransmit(h, pci, cmd.data(), cmd.size(), nullptr, rx.data(), &len);
    EXPECT_EQ(rv, SCARD_S_SUCCESS);
    rx.resize(rv == SCARD_S_SUCCESS ? len : 0);
    return rx;
}

TEST(PcscRig, CardInsertionAnswersAndRemoval) {
    PcscRig rig;
    auto card = rig.card(1);
    card->set_iccid("0A1B2C3D4E5F6071");
    EXPECT_FALSE(rig.wait_for_card(rig.reader_name(1), true, 300ms));
    card->insert();
    ASSERT_TRUE(rig.wait_for_card(rig.reader_name(1), true));

    SCARDCONTEXT ctx;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx), SCARD_S_SUCCESS);
    SCARDHANDLE h;
    DWORD proto = 0;
    ASSERT_EQ(SCardConnect(ctx, rig.reader_name(1).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &h, &proto),
              SCARD_S_SUCCESS);
    EXPECT_EQ(proto, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    EXPECT_EQ(transmit(h, proto, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x02}), (std::vector<std::uint8_t>{0x90, 0x00}));
    // Offset 1, 8 bytes: the serial number inside EF_ICC.
    EXPECT_EQ(transmit(h, proto, {0x00, 0xB0, 0x00, 0x01, 0x08}),
              (std::vector<std::uint8_t>{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71, 0x90, 0x00}));
    // Offset 0 starts one byte earlier (the clock-stop byte).
    auto at0 = transmit(h, proto, {0x00, 0xB0, 0x00, 0x00, 0x02});
    EXPECT_EQ(at0, (std::vector<std::uint8_t>{0x03, 0x0A, 0x90, 0x00}));
    // A file of the tachograph application is not visible from the MF.
    EXPECT_EQ(transmit(h, proto, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x05, 0x01}), (std::vector<std::uint8_t>{0x6A, 0x82}));
    EXPECT_EQ(transmit(h, proto, {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F}),
              (std::vector<std::uint8_t>{0x90, 0x00}));
    EXPECT_EQ(transmit(h, proto, {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x05, 0x01}), (std::vector<std::uint8_t>{0x90, 0x00}));
    EXPECT_EQ(transmit(h, proto, {0x00, 0xB0, 0x00, 0x00, 0x01}), (std::vector<std::uint8_t>{0x04, 0x90, 0x00}));

    card->rule("00B0*", "reply 6A82");
    EXPECT_EQ(transmit(h, proto, {0x00, 0xB0, 0x00, 0x00, 0x01}), (std::vector<std::uint8_t>{0x6A, 0x82}));
    EXPECT_TRUE(card->wait_event("apdu 00B0000001 6A82"));

    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SCardReleaseContext(ctx);
    card->remove();
    EXPECT_TRUE(rig.wait_for_card(rig.reader_name(1), false));
    auto ev = card->events();
    EXPECT_EQ(ev.front(), "insert");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "power-on"), ev.end());
}

}  // namespace
}  // namespace vqt::test
