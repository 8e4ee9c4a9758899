// rdrctl raw and ping: one command code sent as it is, and the ICMP echo
// of a line's network adaptor.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rdraccess/finger_codes.h"
#include "rdraccess/network_channel.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/host.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct RawOptions {
    uint32_t code = 0;
    std::vector<std::string> hex;
};

struct PingOptions {
    std::string host;
    int32_t pings = 3;
};

// Command codes whose payload (sent, or answered) carries passwords or keys:
// the setup read and written, and the key loads of finger readers.
bool RawPayloadIsSecret(bool finger, uint32_t code) {
    static constexpr uint32_t kHand[] = {KYR_CMD_HERE_IS_SETUP, KYR_CMD_SEND_SETUP, KYR_CMD_PLOVER_SETUP};
    static constexpr uint32_t kFinger[] = {KYR_ML_CMD_GET_SETUP, KYR_ML_CMD_PUT_SETUP, KYR_ML_CMD_LOAD_ICLASS_KEY,
                                           KYR_ML_CMD_LOAD_DESFIRE_KEY, KYR_ML_CMD_LOAD_MIFARE_KEY};
    const auto has = [code](const auto& codes) {
        return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
    };
    return finger ? has(kFinger) : has(kHand);
}

int Raw(Context& ctx, const RawOptions& o) {
    if (o.code > 255) throw UsageError("raw: CODE must be 0 to 255, not " + std::to_string(o.code));
    std::vector<uint8_t> payload;
    for (const auto& h : o.hex) {
        try {
            const auto b = FromHex(h, "HEX");
            payload.insert(payload.end(), b.begin(), b.end());
        } catch (const JsonFieldError&) {
            throw UsageError("raw: '" + h + "' is not hexadecimal bytes");
        }
    }
    if (payload.size() > CKyrRawData::kMaxCmdLen) throw UsageError("raw: at most 4096 payload bytes, not " + std::to_string(payload.size()));
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        CKyrRawData cmd(CKyrRawData::kMaxCmdLen, static_cast<uint16_t>(payload.size()));
        std::copy(payload.begin(), payload.end(), cmd.Data().begin());
        CKyrRawData reply(4200, 0);
        // Secret both ways: the traffic log masks such payloads always.
        const bool secret = RawPayloadIsSecret(false, o.code);
        if (secret) {
            cmd.SetSensitivity(KYR_PAYLOAD_SECRET);
            reply.SetSensitivity(KYR_PAYLOAD_SECRET);
        }
        const int32_t ok = r.DoCommand(static_cast<KYR_COMMAND_TYPE>(o.code), payload.empty() ? nullptr : &cmd, &reply);
        if (ok != 1) throw MakeFailure("raw", r);
        const auto bytes = reply.GetRespDataAsByteArray();
        const uint8_t code = r.GetCurrentResponseType();
        const bool mask = secret && !ctx.showSecrets && !bytes.empty();
        const std::string shown = mask ? "(masked: it carries secrets; --show-secrets shows it)"
                                       : ToHex(bytes.data(), bytes.size());
        Print(ctx,
              Json{{"address", r.GetAddress()}, {"command", o.code}, {"reply", code}, {"payload", shown}},
              "reply " + std::to_string(code) + " (" + std::to_string(bytes.size()) + " bytes)" +
                  (bytes.empty() ? "" : ": " + shown) + "\n");
    });
}

int Ping(Context& ctx, const PingOptions& o) {
    if (o.pings < 1 || o.pings > 100) throw UsageError("ping: --count must be 1 to 100, not " + std::to_string(o.pings));
    uint32_t addr = 0;
    if (!CKyrComWinsock::LibParseHost(o.host, addr)) {
        throw UsageError("ping: '" + o.host + "' is not a dotted IPv4 address");
    }
    CKyrComWinsock sock;
    if (sock.SetHost(o.host) != 1) throw UsageError("ping: '" + o.host + "' is refused as an address");
    const int32_t answered = sock.Ping(o.pings);
    Print(ctx, Json{{"host", o.host}, {"sent", o.pings}, {"answered", answered}},
          o.host + ": " + std::to_string(answered) + " of " + std::to_string(o.pings) + " echo requests answered\n");
    if (answered == 0) {
        // The channel records no error when its ICMP socket is refused, so
        // tell that case from a silent adaptor here.
        const int refused = Host::IcmpRefused();
        if (refused != 0) {
            throw ReaderFailure("ping " + o.host + ": KYR_ERROR_WINSOCK (11): this host refuses ICMP sockets (" +
                                    Host::ErrorText(refused) +
                                    "); raw sockets need CAP_NET_RAW, unprivileged ones a group in "
                                    "net.ipv4.ping_group_range",
                                KYR_ERROR_WINSOCK, refused, 0);
        }
        throw ReaderFailure("ping " + o.host + ": KYR_ERROR_RXTIMEOUT (2): no echo reply to " +
                                std::to_string(o.pings) + " request(s); the adaptor is not reachable",
                            KYR_ERROR_RXTIMEOUT, 0, 0);
    }
    return kExitOk;
}

}  // namespace

void RegisterRaw(Registry& reg) {
    RawOptions& o = reg.Options<RawOptions>();
    CLI::App* raw = reg.Command(reg.Root(), "raw", "Send one command code with a payload; print the reply",
                                HandOnly(o, Raw));
    raw->add_option("CODE", o.code, "Command code, 0 to 255")->required();
    raw->add_option("HEX", o.hex, "Payload bytes in hexadecimal");
}

void RegisterPing(Registry& reg) {
    PingOptions& o = reg.Options<PingOptions>();
    // No reader is addressed: the same on every line.
    CLI::App* ping = reg.Command(reg.Root(), "ping", "Send ICMP echo requests to a line's network adaptor",
                                 Action([&o](Context& ctx) { return Ping(ctx, o); }));
    ping->add_option("HOST", o.host, "Dotted IPv4 address")->required();
    ping->add_option("--count", o.pings, "Echo requests to send (default 3)");
}

}  // namespace Tarnwick::RdrAccess::Tool
