// One accepted connection from start to end: the handshake as configured,
// then the script, the image or a plain sink, then the close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>

#include "devsim/serve.h"

namespace revoro::devsim {

std::string Hex(const uint8_t* bytes, size_t n, size_t limit) {
    std::string out;
    char cell[4];
    for (size_t i = 0; i < n && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, i ? " %02x" : "%02x", bytes[i]);
        out += cell;
    }
    if (n > limit) out += " ...";
    return out;
}

namespace {

// Bytes no TLS record starts with, so a client's handshake fails at once.
constexpr char kGarbageReply[] = "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n";

void OpenSession(DeviceState& state, Channel& channel, const std::string& who, bool& serve) {
    const Options& o = state.options;
    serve = false;
    if (o.handshake == Handshake::kStall) {
        state.Log(LogLevel::kInfo, who + ": stalling the handshake");
        channel.HoldUntilPeerCloses(Never());
        return;
    }
    if (o.handshake == Handshake::kGarbage) {
        channel.Fill(After(o.stepTimeoutMs), false);  // the client's hello, or whatever it sends first
        state.Log(LogLevel::kInfo, who + ": answering with garbage");
        channel.Write(reinterpret_cast<const uint8_t*>(kGarbageReply), sizeof kGarbageReply - 1,
                      After(o.stepTimeoutMs));
        channel.Close(false);
        return;
    }
    if (o.transport == Transport::kTls) {
        // A client hello starts with a handshake record (0x16); anything
        // else is a client that does not speak TLS, which OpenSSL would
        // only call a wrong version number.
        const auto deadline = After(o.stepTimeoutMs);
        uint8_t first[8];
        size_t got = 0;
        const Channel::Io peeked = channel.Peek(first, sizeof first, got, deadline);
        if (peeked == Channel::Io::kStopped) return;
        if (peeked == Channel::Io::kOk && first[0] != 0x16) {
            state.Fail(who + ": the client sent plain bytes (" + Hex(first, got) +
                       ") instead of a TLS hello: it does not speak TLS (connect with TLS, or start the device "
                       "without --tls); closing");
            // Half-closed first and read until the client closes: closing with
            // its request still unread would answer it with a reset, and the
            // client would see a close or a reset as the scheduling fell.
            channel.HalfClose();
            channel.DrainUntilClosed(deadline);
            channel.Close(false);
            return;
        }
        const Channel::Io r = channel.AcceptTls(state.tls, deadline);
        if (r == Channel::Io::kStopped) return;
        if (r != Channel::Io::kOk) {
            state.Fail(who + ": " +
                       (r == Channel::Io::kTimeout ? "TLS handshake timed out after " +
                                                         std::to_string(o.stepTimeoutMs) + " ms"
                                                   : channel.error()));
            channel.Close(true);
            return;
        }
        state.Update([&] { ++state.handshakes; });
        state.Log(LogLevel::kInfo, who + ": TLS handshake done");
    }
    serve = true;
}


std::string Peer(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = "?";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "?";
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sa.sin_port));
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void ServeConnection(DeviceState& state, int fd, int id) {
    const std::string who = "connection " + std::to_string(id) + " from " + Peer(fd);
    const Options& o = state.options;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int one = 1;
    // Each scripted piece must leave as a segment of its own.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    state.Log(LogLevel::kInfo, who + ": accepted");
    Served served;
    bool sessionUp = false;
    const char* closedBy = "";
    {
        Channel channel(state, fd);
        bool serve = false;
        OpenSession(state, channel, who, serve);
        sessionUp = serve;
        if (serve && o.script) {
            RunScript(state, channel, who);
            state.Update([&] {
                if (state.accepted == id) state.latestDone = true;
            });
            // Whatever the client sends after the script is still recorded.
            if (channel.open()) channel.DrainUntilClosed(Never());
        } else if (serve && o.image) {
            ServeImage(state, channel, who, served);
            if (channel.open()) channel.DrainUntilClosed(Never());
        } else if (serve && o.replay) {
            ServeReplay(state, channel, who);
            if (channel.open()) channel.DrainUntilClosed(Never());
        } else if (serve) {
            channel.DrainUntilClosed(Never());
        }
        closedBy = channel.peerClosed() ? " by the client" : state.stop ? " (the device stops)" : " by the device";
    }
    std::string summary = who + ": closed" + closedBy;
    if (o.image && sessionUp) {
        summary += ", " + Plural(static_cast<uint64_t>(served.blocks), "block", "blocks") + " (" +
                   Plural(served.bytes, "image byte", "image bytes") + ", " +
                   Plural(static_cast<uint64_t>(served.images), "whole image", "whole images") + "), " +
                   Plural(static_cast<uint64_t>(served.notYets), "NOTYET", "NOTYETs") + ", " +
                   Plural(static_cast<uint64_t>(served.faults), "fault", "faults") + " played";
    }
    // Logged before the count moves: whoever waits for the close finds its line written.
    state.Log(LogLevel::kInfo, summary);
    state.Update([&] {
        --state.active;
        ++state.closed;
        if (state.accepted == id) state.latestDone = true;
    });
}

}  // namespace revoro::devsim
