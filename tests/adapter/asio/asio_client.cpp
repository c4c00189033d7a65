/*
 * Wraps one simulated handle on the ASIO interface. Every request goes through Ioctl to the
 * handle's DeviceIoControl. CreateBuffers stores the addresses its reply carries, and Header and
 * Ring later read through them. Start keeps one switch event in the client's process, which
 * Switched polls.
 */
#include "tests/adapter/asio/asio_client.h"

#include <cstring>

namespace asiotest {

std::vector<ULONG> AsioClient::Get(ULONG code, ULONG count, NTSTATUS* status) {
    std::vector<ULONG> reply(count, 0);
    sim::IoctlResult r = Ioctl(code, NULL, 0, reply.data(), count * sizeof(ULONG));
    if (status != nullptr) *status = r.status;
    return reply;
}

NTSTATUS AsioClient::SendHandle(ULONG code, HANDLE handle) {
    ULONGLONG value = (ULONGLONG)(ULONG_PTR)handle;
    const ULONG length = m_Process.Is32Bit() ? 4 : 8;
    return Ioctl(code, &value, length, NULL, 0).status;
}

NTSTATUS AsioClient::CreateBuffers(const std::vector<Channel>& channels, ULONG frames, ULONG pins,
                                   ULONG replyLength) {
    // Layout: a leading 0, the channel count, the frame count, then one isInput/channel pair per
    // channel. For example, four channels give 11 ULONGs, or 44 bytes.
    std::vector<ULONG> request = {0, (ULONG)channels.size(), frames};
    for (const Channel& c : channels) {
        request.push_back(c.isInput);
        request.push_back(c.channel);
    }
    const ULONG width = m_Process.Is32Bit() ? 4 : 8;
    // One address per pin by default. For example, 2 pins in a 64-bit process give 16 bytes.
    if (replyLength == 0) replyLength = pins * width;
    std::vector<UCHAR> reply(replyLength + 8, 0);
    sim::IoctlResult r = Ioctl(IOCTL_ASIO_CREATE_BUFFERS, request.data(), (ULONG)(request.size() * sizeof(ULONG)),
                               reply.data(), replyLength);
    m_Addresses.clear();
    if (r.status != STATUS_SUCCESS) return r.status;
    // Only whole addresses within the reported byte count are read, and a trailing partial one is
    // dropped.
    for (ULONG i = 0; i + width <= r.information; i += width) {
        ULONGLONG address = 0;
        std::memcpy(&address, reply.data() + i, width);
        m_Addresses.push_back(address);
    }
    return r.status;
}

NTSTATUS AsioClient::Start() {
    // Created on the first Start only; later starts send the same event.
    if (m_SwitchEvent == NULL) m_SwitchEvent = m_Process.CreateEvent(false, false);
    return SendHandle(IOCTL_ASIO_START, m_SwitchEvent);
}

}  // namespace asiotest
