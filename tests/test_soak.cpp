// Concurrency and soak: sixteen threads, each with a handle and a device of
// its own, run whole scans at the same time with tracing on; then handles
// travel between threads (made on one, opened and read on others, closed
// on yet another, freed on the last). Every image must arrive whole, the
// trace must hold exactly the lines the calls wrote, each of them whole,
// and nothing may be left over: no descriptor, no block of memory, no TLS
// object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/connection_fixture.h"
#include "support/session_fixture.h"

namespace revoro::test {
namespace {

using devsim::Transport;
using Clock = std::chrono::steady_clock;

constexpr DWORD kTimeout = 5000;
constexpr std::uint32_t kEndWord = 0x0A0B0C0D;
constexpr int kMaxCalls = 20000;  // bounds every read loop
constexpr int kHeight = 40;
// Each soaking thread scans for this long, but at least and at most so often.
constexpr auto kSoak = std::chrono::milliseconds(1500);
constexpr int kMinScans = 2;
constexpr int kMaxScans = 20;

// --- Live allocations, counted at the seam ---------------------------------

std::atomic<long> g_liveBlocks{0};
std::atomic<long> g_liveTexts{0};
std::atomic<long> g_textsMade{0};
std::atomic<long> g_blocksMade{0};

void* CountedGlobalAlloc(unsigned flags, std::size_t bytes) {
    void* block = p::defaults().GlobalAlloc(flags, bytes);
    if (block != nullptr) {
        ++g_liveBlocks;
        ++g_blocksMade;
    }
    return block;
}
void* CountedGlobalFree(void* block) {
    if (block != nullptr) --g_liveBlocks;
    return p::defaults().GlobalFree(block);
}
void* CountedMalloc(std::size_t bytes) {
    void* block = p::defaults().malloc(bytes);
    if (block != nullptr) {
        ++g_liveTexts;
        ++g_textsMade;
    }
    return block;
}
void CountedFree(void* block) {
    if (block != nullptr) --g_liveTexts;
    p::defaults().free(block);
}

// The counting entries, in place from before the first thread starts until
// after the last one has ended.
class LiveAllocations {
public:
    LiveAllocations() {
        g_liveBlocks = 0;
        g_liveTexts = 0;
        g_textsMade = 0;
        g_blocksMade = 0;
        seam_.Set(&p::Table::GlobalAlloc, &CountedGlobalAlloc);
        seam_.Set(&p::Table::GlobalFree, &CountedGlobalFree);
        seam_.Set(&p::Table::malloc, &CountedMalloc);
        seam_.Set(&p::Table::free, &CountedFree);
    }

private:
    Seam seam_;
};

// --- One scan job ------------------------------------------------------------

struct Plan {
    Transport transport = Transport::kPlain;
    bool split = false;
    bool listen = false;  // after a NOTYET the split reader only listens (m_fNotYet 1)
    int notYets = 0;
    std::size_t pieceSize = 0;
    int pieceDelayMs = 0;
    std::uint32_t width = 64;
    DWORD request = 1000;  // distinct per job, so its request lines name it
    DWORD chunk = 300;     // capacity of each data call of the split reader
};

// What one job's calls must have written to the trace, counted from their
// results as they return.
struct Tally {
    DWORD request = 0;
    std::uint16_t port = 0;
    bool tls = false;
    std::string keySha256;  // of the device, when TLS
    std::size_t commandSize = 0;
    long opens = 0;
    long writes = 0;
    long readRequests = 0, readNotYets = 0, readData = 0, readEnds = 0;
    long splitRequests = 0, splitNotYets = 0, splitData = 0, splitEnds = 0;
    std::uint64_t readBody = 0, splitBody = 0;
};

devsim::ImageOptions ImageFor(const Plan& plan) {
    devsim::ImageOptions image;
    image.data = devsim::MakeTestPage(plan.width, kHeight);
    image.endWord = kEndWord;
    image.notYetBeforeBlock = plan.notYets;
    image.blockFollowsNotYet = plan.listen;
    image.notYetDelayMs = 1;
    image.pieceSize = plan.pieceSize;
    image.pieceDelayMs = plan.pieceDelayMs;
    return image;
}

// A handle and the scan it is in. Only one thread works on a job at a time;
// a job handed to another thread goes through a queue's lock.
class Job {
public:
    Job(int index, const Plan& plan, std::string endpoint, std::uint16_t port, std::string keySha256)
        : plan_(plan), endpoint_(std::move(endpoint)), page_(devsim::MakeTestPage(plan.width, kHeight)) {
        command_ = {'S', 'C', 'A', 'N', static_cast<std::uint8_t>(index)};
        tally_.request = plan.request;
        tally_.port = port;
        tally_.tls = plan.transport == Transport::kTls;
        tally_.keySha256 = std::move(keySha256);
        tally_.commandSize = command_.size();
    }

    // ND_Init and the driver's options.
    bool Init() {
        h_ = ND_Init();
        if (h_ == nullptr) return Fail("ND_Init gave null");
        h_->nUseSSL = tally_.tls ? 1 : 0;
        h_->dwTimeout = kTimeout;
        image_.clear();
        ended_ = false;
        return true;
    }

    bool OpenAndCommand() {
        DWORD status = 0xDEADBEEF;
        const HRESULT opened = ND_Open(h_, endpoint_.c_str(), &status);
        ++tally_.opens;
        if (opened != S_OK) return Fail("ND_Open gave " + std::to_string(opened) + ", status " + std::to_string(status));
        if (ND_Write(h_, command_.data(), static_cast<DWORD>(command_.size()), nullptr) != S_OK)
            return Fail("ND_Write failed");
        ++tally_.writes;
        return true;
    }

    // Reads up to `blocks` blocks, fewer when the end block comes first.
    bool Read(int blocks) {
        for (int b = 0; b < blocks && !ended_; ++b) {
            Bytes block;
            if (!(plan_.split ? ReadSplit(block) : ReadWhole(block))) return false;
            if (h_->bEndOfImage == 1) {
                ended_ = true;
                if (h_->dwEndInfo != kEndWord) return Fail("end word " + std::to_string(h_->dwEndInfo));
                if (block != Bytes{0x0D, 0x0C, 0x0B, 0x0A}) return Fail("end block of " + std::to_string(block.size()));
            } else {
                if (block.size() > plan_.request) return Fail("block larger than asked for");
                image_.insert(image_.end(), block.begin(), block.end());
            }
        }
        return true;
    }

    // The image must be whole; ND_Close must leave no TLS object or socket.
    bool Close() {
        if (!ended_) return Fail("no end block");
        if (image_ != page_) {
            const auto at = std::mismatch(image_.begin(), image_.end(), page_.begin(), page_.end()).first;
            return Fail("image differs from byte " + std::to_string(at - image_.begin()) + " of " +
                        std::to_string(image_.size()));
        }
        if (ND_Close(h_) != S_OK) return Fail("ND_Close failed");
        if (h_->pSSL != nullptr || h_->pCTX != nullptr) return Fail("TLS objects left after ND_Close");
        if (h_->sock != 0) return Fail("socket left after ND_Close");
        ++scans_;
        return true;
    }

    // The teardown of a scan that failed on the way.
    void Abandon() { ND_Close(h_); }

    void Uninit() {
        ND_Uninit(h_);
        h_ = nullptr;
    }

    // A whole scan on the calling thread.
    bool Scan() {
        if (!Init()) return false;
        const bool ok = OpenAndCommand() && Read(1000) && Close();
        if (!ok) Abandon();
        Uninit();
        return ok;
    }

    const Tally& tally() const { return tally_; }
    const std::string& failure() const { return failure_; }
    int scans() const { return scans_; }

private:
    bool Fail(const std::string& why) {
        if (failure_.empty()) failure_ = why;
        return false;
    }

    // One block through ND_Read, asking again after each NOTYET.
    bool ReadWhole(Bytes& block) {
        for (int call = 0; call < kMaxCalls; ++call) {
            DWORD count = plan_.request;
            const HRESULT r = ND_Read(h_, buffer_.data(), &count, nullptr, 0);
            ++tally_.readRequests;
            if (r == S_FALSE) {
                ++tally_.readNotYets;
                continue;
            }
            if (r != S_OK) return Fail("ND_Read gave " + std::to_string(r));
            ++(h_->bEndOfImage == 1 ? tally_.readEnds : tally_.readData);
            tally_.readBody += count;
            block.assign(buffer_.begin(), buffer_.begin() + count);
            return true;
        }
        return Fail("ND_Read gave no block");
    }

    // One block through the split pair, the body in data calls of at most
    // plan_.chunk bytes that continue in the same memory.
    bool ReadSplit(Bytes& block) {
        DWORD size = 0;
        HRESULT r = ND_Read_ReceiveHeader(h_, plan_.request, &size, 0);
        ++tally_.splitRequests;
        for (int call = 0; r == S_FALSE && call < kMaxCalls; ++call) {
            ++tally_.splitNotYets;
            r = ND_Read_ReceiveHeader(h_, plan_.request, &size, plan_.listen ? 1 : 0);
            if (!plan_.listen) ++tally_.splitRequests;
        }
        if (r != S_OK) return Fail("ND_Read_ReceiveHeader gave " + std::to_string(r));
        ++(h_->bEndOfImage == 1 ? tally_.splitEnds : tally_.splitData);
        if (size > plan_.request && size != 4) return Fail("announced " + std::to_string(size));
        block.assign(size, 0);
        DWORD left = size, total = 0;
        for (int call = 0; left > 0; ++call) {
            if (call == kMaxCalls) return Fail("body never completed");
            DWORD bufferLeft = 0;
            const DWORD capacity = std::min<DWORD>(plan_.chunk, size - total);
            r = ND_Read_ReceiveDataBlock(h_, block.data() + total, capacity, &bufferLeft, &total, &left);
            if (r != S_OK) return Fail("ND_Read_ReceiveDataBlock gave " + std::to_string(r));
        }
        if (total != size) return Fail("body of " + std::to_string(total) + " for " + std::to_string(size));
        tally_.splitBody += total;
        return true;
    }

    Plan plan_;
    std::string endpoint_;
    Bytes page_;
    Bytes command_;
    Bytes buffer_ = Bytes(0x100000);
    Bytes image_;
    bool ended_ = false;
    REVOROSTRUCT* h_ = nullptr;
    Tally tally_;
    std::string failure_;
    int scans_ = 0;
};

// --- The trace against the tallies -----------------------------------------

// Every line must be whole (TraceLines checks prefix, time and CRLF), of a
// form the calls write, and there must be exactly as many of each as the
// calls' results say; the size lines of each kind of transfer record must
// add up to the bytes that moved, and each must have its dump line.
void ExpectTraceMatches(const std::vector<std::string>& lines, const std::vector<const Tally*>& tallies) {
    const std::string readRequest = TraceLine("ND_Read()", "send()", "READSCLPACKET SEND");
    const std::string splitRequest = TraceLine("ND_Read_SendHeader()", "send()", "READSCLPACKET SEND");
    const std::string writeHeader = TraceLine("ND_Write()", "send()", "SCANPACKETHEADER SEND");
    const std::string writeBody = TraceLine("ND_Write()", "send()", "SCANPACKETBODY SEND");
    const std::string readHeader = TraceLine("ND_Read()", "recv()", "SCANPACKETHEADER RECEIVE");
    const std::string readBody = TraceLine("ND_Read()", "recv()", "SCANPACKETBODY RECEIVE");
    const std::string splitHeader = TraceLine("ND_Read_ReceiveHeader()", "recv()", "SCANPACKETHEADER RECEIVE");
    const std::string splitBody = TraceLine("ND_Read_ReceiveDataBlock()", "recv()", "SCANPACKETBODY RECEIVE");

    std::map<std::string, long> want;           // whole lines and how many
    std::map<std::string, std::uint64_t> bytes;  // record kinds and the bytes they moved
    for (const auto* group : {&writeHeader, &writeBody, &readHeader, &readBody, &splitHeader, &splitBody})
        bytes[*group] = 0;
    long opens = 0;
    for (const Tally* t : tallies) {
        opens += t->opens;
        want[kBannerLine] += t->opens;
        want[EndpointLine("127.0.0.1", t->port)] += t->opens;
        for (const char* api : {"SSL_CTX_new()", "SSL_new()", "SSL_connect()"})
            want[OpenLine(api, "")] += t->tls ? t->opens : 0;
        if (t->tls) want[TlsAcceptedLine(t->keySha256)] += t->opens;
        // The request's dump shows the job's own request size.
        const std::string request = HexOf(devsim::ReadRequestPacket(2, t->request));
        want[readRequest + " SIZE=0x10 byte(s)"] += t->readRequests;
        want[readRequest + " MESSAGE: " + request] += t->readRequests;
        want[splitRequest + " SIZE=0x10 byte(s)"] += t->splitRequests;
        want[splitRequest + " MESSAGE: " + request] += t->splitRequests;
        want[TraceLine("ND_Read()", "recv()", "WINAPI Read, NOTYET is received")] += t->readNotYets;
        want[TraceLine("ND_Read()", "recv()", "WINAPI Read Some Data Not NOTYET packet")] += t->readData;
        want[TraceLine("ND_Read()", "recv()", "WINAPI Read, ENDOFIMAGEDATA is received")] += t->readEnds;
        want[TraceLine("ND_Read_ReceiveHeader()", "recv()", "WINAPI Read, NOTYET is received")] += t->splitNotYets;
        want[TraceLine("ND_Read_ReceiveHeader()", "recv()", "WINAPI Read Some Data Not NOTYET packet")] +=
            t->splitData;
        want[TraceLine("ND_Read_ReceiveHeader()", "recv()", "WINAPI Read ENDOFIMAGEDATA is received")] +=
            t->splitEnds;
        bytes[writeHeader] += 12u * static_cast<std::uint64_t>(t->writes);
        bytes[writeBody] += t->commandSize * static_cast<std::uint64_t>(t->writes);
        bytes[readHeader] += 12u * static_cast<std::uint64_t>(t->readNotYets + t->readData + t->readEnds);
        bytes[readBody] += t->readBody;
        bytes[splitHeader] += 12u * static_cast<std::uint64_t>(t->splitNotYets + t->splitData + t->splitEnds);
        bytes[splitBody] += t->splitBody;
    }
    for (auto it = want.begin(); it != want.end();) it = it->second == 0 ? want.erase(it) : std::next(it);

    std::map<std::string, long> got;
    std::map<std::string, std::uint64_t> moved;
    std::map<std::string, std::multiset<std::size_t>> dumpsDue, dumps;  // hex digits per record kind
    long connectLines = 0;
    std::vector<std::string> unexpected;
    const std::string connectLine = ConnectLine(10035);
    for (const std::string& line : lines) {
        if (want.count(line) != 0) {
            ++got[line];
            continue;
        }
        if (line == connectLine) {
            ++connectLines;
            continue;
        }
        const std::size_t size = line.find(" SIZE=0x");
        if (size != std::string::npos && bytes.count(line.substr(0, size)) != 0 &&
            line.compare(line.size() - 8, 8, " byte(s)") == 0) {
            const std::string digits = line.substr(size + 8, line.size() - 8 - (size + 8));
            const std::uint64_t n = std::stoull(digits, nullptr, 16);
            const std::string group = line.substr(0, size);
            moved[group] += n;
            dumpsDue[group].insert(2 * std::min<std::uint64_t>(n, 127));
            if (n == 0) unexpected.push_back(line);
            continue;
        }
        const std::size_t message = line.find(" MESSAGE: ");
        if (message != std::string::npos && bytes.count(line.substr(0, message)) != 0) {
            const std::string hex = line.substr(message + 10);
            if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) unexpected.push_back(line);
            dumps[line.substr(0, message)].insert(hex.size());
            continue;
        }
        unexpected.push_back(line);
    }

    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " lines of no known form, the first: "
                                    << (unexpected.empty() ? "" : unexpected.front());
    for (const auto& [line, n] : want) EXPECT_EQ(got[line], n) << line;
    for (const auto& [group, n] : bytes) {
        EXPECT_EQ(moved[group], n) << "bytes in the size lines of " << group;
        EXPECT_TRUE(dumps[group] == dumpsDue[group]) << "dump lines of " << group << ": " << dumps[group].size()
                                                     << " for " << dumpsDue[group].size() << " size lines";
    }
    EXPECT_LE(connectLines, opens);
}

// --- A queue between pipeline stages, every wait bounded --------------------

class JobQueue {
public:
    void Push(Job* job) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs_.push_back(job);
        }
        ready_.notify_one();
    }
    // Called by each producer when it is done; the last one ends the queue.
    void ProducerDone() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            --producers_;
        }
        ready_.notify_all();
    }
    void SetProducers(int n) { producers_ = n; }
    // Null once the queue is ended and empty, or when nothing came in time.
    Job* Pop() {
        std::unique_lock<std::mutex> lock(mu_);
        if (!ready_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty() || producers_ == 0; })) {
            timedOut_ = true;
            return nullptr;
        }
        if (jobs_.empty()) return nullptr;
        Job* job = jobs_.front();
        jobs_.pop_front();
        return job;
    }
    bool timedOut() const {
        std::lock_guard<std::mutex> lock(mu_);
        return timedOut_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Job*> jobs_;
    int producers_ = 1;
    bool timedOut_ = false;
};

class SoakTest : public TraceTest {};

// Sixteen handles at once, every combination of transport, reader and
// delivery (whole packets, 5-byte pieces that split every header, 333-byte
// pieces with pauses, 1460-byte pieces), with and without NOTYETs, each
// thread scanning again and again for a bounded while.
TEST_F(SoakTest, SixteenThreadsScanConcurrentlyWithTracingOn) {
    constexpr int kThreads = 16;
    const std::size_t kPieces[] = {0, 5, 333, 1460};
    const int descriptors = OpenDescriptors();
    {
        LiveAllocations live;
        std::vector<std::unique_ptr<devsim::Device>> devices;
        std::vector<std::unique_ptr<Job>> jobs;
        for (int i = 0; i < kThreads; ++i) {
            Plan plan;
            plan.transport = (i & 1) != 0 ? Transport::kTls : Transport::kPlain;
            plan.split = (i & 2) != 0;
            plan.pieceSize = kPieces[(i >> 2) & 3];
            plan.pieceDelayMs = plan.pieceSize == 333 ? 1 : 0;
            plan.notYets = i % 3;
            plan.listen = plan.split && plan.notYets > 0 && (i & 4) != 0;
            plan.width = 80 + 4 * static_cast<std::uint32_t>(i);
            plan.request = 600 + 11 * static_cast<DWORD>(i);
            plan.chunk = 250 + 7 * static_cast<DWORD>(i);
            devsim::Options o;
            o.transport = plan.transport;
            o.image = ImageFor(plan);
            o.stepTimeoutMs = 10000;
            devices.push_back(std::make_unique<devsim::Device>(o));
            jobs.push_back(std::make_unique<Job>(i, plan, devices.back()->endpoint(), devices.back()->port(),
                                                 devices.back()->keySha256()));
        }

        std::vector<std::thread> threads;
        for (auto& job : jobs) {
            threads.emplace_back([&job] {
                const auto end = Clock::now() + kSoak;
                for (int scan = 0; scan < kMaxScans && (scan < kMinScans || Clock::now() < end); ++scan) {
                    if (!job->Scan()) return;
                }
            });
        }
        for (auto& t : threads) t.join();

        std::vector<const Tally*> tallies;
        for (int i = 0; i < kThreads; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i));
            EXPECT_EQ(jobs[i]->failure(), "");
            EXPECT_GE(jobs[i]->scans(), kMinScans);
            EXPECT_TRUE(devices[i]->WaitClosed(5000, jobs[i]->scans()));
            EXPECT_EQ(devices[i]->writePackets().size(), static_cast<std::size_t>(jobs[i]->scans()));
            EXPECT_EQ(devices[i]->imagesCompleted(), jobs[i]->scans());
            for (const auto& failure : devices[i]->failures()) ADD_FAILURE() << "device: " << failure;
            tallies.push_back(&jobs[i]->tally());
        }
        devices.clear();
        ExpectTraceMatches(TraceLines(), tallies);
        EXPECT_EQ(g_liveBlocks.load(), 0) << "records not freed";
        EXPECT_EQ(g_liveTexts.load(), 0) << "trace texts not freed";
        // Trace lines are built on the stack; the records still come
        // through the counted entries.
        EXPECT_EQ(g_textsMade.load(), 0) << "a trace line allocated";
        EXPECT_GT(g_blocksMade.load(), 0) << "the counting entries saw nothing";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left behind";
}

// Handles made on one thread, opened and half read on a second, read to the
// end and closed on a third, freed on a fourth; two devices serve them all.
TEST_F(SoakTest, HandlesMadeUsedAndFreedOnDifferentThreads) {
    constexpr int kJobs = 24;
    constexpr int kWorkers = 3;  // per middle stage
    const int descriptors = OpenDescriptors();
    {
        LiveAllocations live;
        std::unique_ptr<devsim::Device> devices[2];
        for (int tls = 0; tls < 2; ++tls) {
            Plan plan;
            plan.notYets = 1;
            plan.pieceSize = 700;
            devsim::Options o;
            o.transport = tls != 0 ? Transport::kTls : Transport::kPlain;
            o.image = ImageFor(plan);
            o.stepTimeoutMs = 10000;
            devices[tls] = std::make_unique<devsim::Device>(o);
        }
        std::vector<std::unique_ptr<Job>> jobs;
        for (int i = 0; i < kJobs; ++i) {
            Plan plan;
            plan.transport = (i & 1) != 0 ? Transport::kTls : Transport::kPlain;
            plan.split = (i & 2) != 0;
            plan.request = 500 + 13 * static_cast<DWORD>(i);
            plan.chunk = 200 + 9 * static_cast<DWORD>(i);
            const auto& device = devices[i & 1];
            jobs.push_back(std::make_unique<Job>(i, plan, device->endpoint(), device->port(), device->keySha256()));
        }

        JobQueue made, halfway, closed;
        halfway.SetProducers(kWorkers);
        closed.SetProducers(kWorkers);
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            for (auto& job : jobs) {
                if (job->Init()) made.Push(job.get());
            }
            made.ProducerDone();
        });
        for (int w = 0; w < kWorkers; ++w) {
            threads.emplace_back([&] {
                while (Job* job = made.Pop()) {
                    if (job->OpenAndCommand()) job->Read(2);
                    halfway.Push(job);
                }
                halfway.ProducerDone();
            });
            threads.emplace_back([&] {
                while (Job* job = halfway.Pop()) {
                    if (!job->failure().empty() || !(job->Read(1000) && job->Close())) job->Abandon();
                    closed.Push(job);
                }
                closed.ProducerDone();
            });
        }
        threads.emplace_back([&] {
            while (Job* job = closed.Pop()) job->Uninit();
        });
        for (auto& t : threads) t.join();

        EXPECT_FALSE(made.timedOut() || halfway.timedOut() || closed.timedOut()) << "a stage waited in vain";
        std::vector<const Tally*> tallies;
        for (int i = 0; i < kJobs; ++i) {
            EXPECT_EQ(jobs[i]->failure(), "") << "job " << i;
            EXPECT_EQ(jobs[i]->scans(), 1) << "job " << i;
            tallies.push_back(&jobs[i]->tally());
        }
        for (auto& device : devices) {
            EXPECT_TRUE(device->WaitClosed(5000, kJobs / 2));
            EXPECT_EQ(device->imagesCompleted(), kJobs / 2);
            for (const auto& failure : device->failures()) ADD_FAILURE() << "device: " << failure;
            device.reset();
        }
        ExpectTraceMatches(TraceLines(), tallies);
        EXPECT_EQ(g_liveBlocks.load(), 0) << "records not freed";
        EXPECT_EQ(g_liveTexts.load(), 0) << "trace texts not freed";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors) << "descriptors left behind";
}

}  // namespace
}  // namespace revoro::test
