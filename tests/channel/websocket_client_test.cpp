// The client against a real WebSocket server (the Node peer), scenario by scenario.
#include "channel/websocket_client.h"

#include "support/log_capture.h"
#include "support/peer_server.h"
#include "support/printer_emulator.h"
#include "support/process.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace agent::channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::PeerServer;
using test::scaled;

// Runs one client on its own loop thread, recording what it reports.
class Harness {
    // Declared first so that they outlive the client and its connections.
    asio::io_context io_;
    // Two threads mean two jobs could really run at once, so the tests that look for overlapping
    // jobs check the client's own ordering and not a limit of the pool.
    asio::thread_pool pool_{2};

public:
    // Turns each callback of the client into one line of text in events_, so that tests can
    // compare order and content as plain strings. Nothing runs until start(), which leaves room to
    // set print, on_wait and wait_time first.
    explicit Harness(const std::string& url, ClientOptions options = {}) {
        client_ = std::make_shared<PrinterWebSocketClient>(
            pool_.get_executor(), url, "segredo", "Recibo", [this] { record("connected"); },
            [this] { record("disconnected"); },
            [this](const std::string& m) { record("auth_failed: " + m); },
            [this](const Message& id, bool ok, const std::string& m) {
                // dump() gives the JSON form of the id: the number 42 is recorded as "result 42
                // ...", while the string j keeps its quotes as "result \"j\" ...". Prefixes passed
                // to count_of must follow that.
                record("result " + id.dump() + " " + (ok ? "ok" : "fail") + " " + m);
            });
        client_->set_options(options);
        client_->set_print_function([this](const std::string& printer, const Message& data) {
            std::function<base::Outcome(const std::string&, const Message&)> job;
            {
                // The job is copied under the lock and called outside it. Jobs here sleep or
                // block, and holding mutex_ meanwhile would stall record() and each wait_event()
                // of the test thread.
                std::lock_guard lock(mutex_);
                job = print;
            }
            return job(printer, data);
        });
        // Takes the place of the real back-off wait: the seconds asked for are only recorded, and
        // the pause lasts wait_time instead, 0 ms by default. A series such as 1, 2, 4, 8 can thus
        // be checked without living through it.
        client_->set_backoff_wait([this](std::chrono::seconds s) -> asio::awaitable<void> {
            {
                std::lock_guard lock(mutex_);
                waits_.push_back(static_cast<int>(s.count()));
            }
            // Runs on the loop thread, after the wait has been recorded and with mutex_ released,
            // so a hook may call stop() or read waits(), which takes the same lock.
            if (on_wait) {
                on_wait(static_cast<int>(s.count()));
            }
            // Even with a wait of 0 ms the timer completes through the io_context and not inline,
            // so the coroutine gives way to the loop here.
            asio::steady_timer t(co_await asio::this_coro::executor, wait_time);
            co_await t.async_wait(asio::use_awaitable);
        });
    }

    ~Harness() {
        // The order matters. Stopping the loop lets run() return so that its thread can be joined;
        // the pool is joined next because a running job still uses this object's mutex and print
        // function; the client goes last, once no thread of the harness can call into it.
        // pool_.join() blocks until a running job returns.
        io_.stop();
        // A harness that was never started has no thread, and joining it would throw.
        if (thread_.joinable()) {
            thread_.join();
        }
        pool_.join();
        client_.reset();
    }

    void start() {
        // Spawned before the thread begins: run() returns at once on an io_context without work.
        // The handler sets finished_ whether start() ended normally or by an exception, so
        // wait_finished() tells that the client ended, not how.
        asio::co_spawn(io_, client_->start(), [this](std::exception_ptr) { finished_ = true; });
        thread_ = std::thread([this] { io_.run(); });
    }

    // Only queues the close on the loop and returns at once, which makes it callable from the test
    // thread and from on_wait alike. Use wait_finished() to learn when the client has really
    // ended.
    void stop() { asio::co_spawn(io_, client_->stop(), asio::detached); }
    // A stop that records "stopped <n>" once it has finished.
    void stop_recorded(int n) {
        // The handler ignores the exception pointer, so "stopped <n>" is recorded even when stop()
        // ends with an error.
        asio::co_spawn(io_, client_->stop(),
                       [this, n](std::exception_ptr) { record("stopped " + std::to_string(n)); });
    }

    bool wait_finished(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!finished_ && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // Reads the flag once more, so a client that ends during the last sleep still counts as
        // finished.
        return finished_;
    }

    // The count covers the whole life of the harness, not the time since the last call:
    // wait_event("connected", t, 2) waits for the second connection and returns at once if it has
    // already been made.
    bool wait_event(const std::string& prefix, std::chrono::milliseconds timeout,
                    std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_of(prefix) >= count) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::size_t count_of(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) {
            // Searching backwards from position 0 can match only at the very start, so "connected"
            // does not count "disconnected" events.
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<int> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

    // Replace through set_print once the client runs: jobs read it on a worker thread.
    void set_print(std::function<base::Outcome(const std::string&, const Message&)> job) {
        std::lock_guard lock(mutex_);
        print = std::move(job);
    }

    // The job that stands in for the printer. Assign it directly only before start(); afterwards
    // the worker may be copying it, and set_print() takes the lock that this needs.
    std::function<base::Outcome(const std::string&, const Message&)> print = [](const std::string&,
                                                                                const Message&) {
        return base::Outcome::success("Ticket impresso com sucesso");
    };
    // Called with the seconds of each back-off. It is read without a lock, as is wait_time, so
    // both are set before start().
    std::function<void(int)> on_wait;
    std::chrono::milliseconds wait_time{0};
    std::shared_ptr<PrinterWebSocketClient> client_;

private:
    void record(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }

    std::thread thread_;
    // Written by the loop thread and polled by the test thread without the mutex, hence atomic.
    std::atomic<bool> finished_{false};
    // Guards print, events_ and waits_, which the loop thread, the pool's workers and the test
    // thread share.
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<int> waits_;
};

// Compares the text byte for byte, so key order, spacing and escapes are part of what the tests
// demand. The event is checked first because operator[] on a const JSON object requires the key to
// exist, and "text" is needed only for messages.
bool is_message(const nlohmann::json& e, const std::string& text) {
    return e["event"] == "message" && e["text"] == text;
}

// Follows one connection from the auth message through good and unusable print jobs to an orderly
// stop. The print function is changed between steps, each time before the message that triggers it
// is sent.
TEST(Channel, AuthenticatesAndAnswersPrintJobsInAscii) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    EXPECT_EQ(peer.messages(1).at(0), R"({"type": "auth", "token": "segredo"})");
    const auto connection = peer.events()[1];
    // The token must travel in the first message alone, not in a header of the opening handshake.
    EXPECT_FALSE(connection["headers"].contains("authorization"));
    EXPECT_EQ(connection["url"], "/ws/printer");
    EXPECT_EQ(logs.count("INFO websocket_client: Conectado e autenticado em " + peer.url()), 1u);

    std::vector<Message> printed;
    h.set_print([&](const std::string& printer, const Message& data) {
        EXPECT_EQ(printer, "Recibo");
        printed.push_back(data);
        return base::Outcome::failure("Impressora não disponível: impressora em pausa");
    });
    peer.command({{"send", R"({"type": "print", "id": 42, "data": {"code": "Ação"}})"}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return is_message(
                e,
                R"({"type": "print_result", "id": 42, "status": "error", "message": "Impressora n\u00e3o dispon\u00edvel: impressora em pausa"})");
        },
        scaled(5s)));
    // The result event carries the job's outcome, so once it has been recorded the worker is done
    // with printed and the test can read it.
    ASSERT_TRUE(h.wait_event("result 42 fail", scaled(5s)));
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0]["code"], "Ação");

    h.set_print([](const std::string&, const Message&) { return base::Outcome::success("ok"); });
    // A job without an id is answered with the id "unknown". An empty object is valid data, unlike
    // the four forms tried below.
    peer.command({{"send", R"({"type": "print", "data": {}})"}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return is_message(
                e,
                R"({"type": "print_result", "id": "unknown", "status": "success", "message": "ok"})");
        },
        scaled(5s)));

    // Unusable data: an error result, no print and no callback.
    for (const char* data : {"", R"(, "data": null)", R"(, "data": "x")", R"(, "data": [])"}) {
        // The fragments close the object in four ways: the first gives {"type": "print", "id":
        // "j"} with no data at all, the others add null, a string and an array.
        peer.command({{"send", std::string(R"({"type": "print", "id": "j")") + data + "}"}});
    }
    // The predicate ignores the event it is given and recounts all the messages, because the four
    // answers are identical and can be told apart only by their number.
    EXPECT_TRUE(peer.wait_for(
        [&](const auto&) {
            int n = 0;
            for (const auto& m : peer.messages()) {
                n +=
                    m ==
                    R"({"type": "print_result", "id": "j", "status": "error", "message": "Campo 'data' ausente ou inv\u00e1lido"})";
            }
            return n == 4;
        },
        scaled(5s)));
    // The prefix holds the quotes that dump() puts around a string id; without them the count
    // would be 0 whatever happened.
    EXPECT_EQ(h.count_of("result \"j\""), 0u);
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
    // 1000 is the normal closure code: stop() closes with a handshake and does not just drop the
    // socket.
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["code"] == 1000; }, scaled(5s)));
}

TEST(Channel, OddMessagesAreDroppedAndTheConnectionStays) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    for (const char* text :
         {"not json", "[1, 2]", R"({"type": "nada"})", R"({"id": 1})", R"({"type": {"a": 1}})",
          R"({"type": "auth_ok"})", R"({"type": "auth_error"})"}) {
        // Of these seven texts only the first fails to parse and only the second parses to
        // something other than an object, hence one warning of each kind below. The late auth_ok
        // and auth_error must change nothing.
        peer.command({{"send", text}});
    }
    // Sent last and in a binary frame: its pong shows that binary payloads are read like text, and
    // that the client has got past the odd messages before the counts are checked.
    peer.command({{"send_binary", R"({"type": "ping"})"}});
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return is_message(e, R"({"type": "pong"})"); },
                              scaled(5s)));
    EXPECT_EQ(logs.count("WARNING websocket_client: Mensagem JSON inválida: "), 1u);
    EXPECT_EQ(logs.count("WARNING websocket_client: Mensagem não é um dicionário JSON"), 1u);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    EXPECT_EQ(h.count_of("auth_failed"), 0u);
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, JobsRunOneAtATimeAndAPingWaitsForTheResult) {
    PeerServer peer("ok");
    Harness h(peer.url());
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    h.print = [&](const std::string&, const Message& data) {
        // The counter includes the job that has just entered, so a value of 2 or more means
        // another one has not left yet.
        if (++running > 1) {
            ++overlap;
        }
        std::this_thread::sleep_for(300ms);
        --running;
        // Echoes the job's code, which lets the checks below tell which print produced which
        // result.
        return base::Outcome::success(data["code"].get<std::string>());
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    peer.command({{"send", R"({"type": "print", "id": 1, "data": {"code": "a"}})"}});
    peer.command({{"send", R"({"type": "ping"})"}});
    peer.command({{"send", R"({"type": "print", "id": 2, "data": {"code": "b"}})"}});
    // Four messages: the auth, two print results and one pong.
    ASSERT_TRUE(
        peer.wait_for([&](const auto&) { return peer.messages().size() == 4; }, scaled(10s)));
    const auto m = peer.messages();
    EXPECT_EQ(m[1], R"({"type": "print_result", "id": 1, "status": "success", "message": "a"})");
    // The ping came in while job 1 was still in its 300 ms, yet the pong follows that job's
    // result: messages are handled in the order of arrival, whatever their type.
    EXPECT_EQ(m[2], R"({"type": "pong"})");
    EXPECT_EQ(m[3], R"({"type": "print_result", "id": 2, "status": "success", "message": "b"})");
    EXPECT_EQ(overlap, 0);
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, StopDuringAPrintStillReportsTheResult) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    std::atomic<bool> printing{false};
    h.print = [&](const std::string&, const Message&) {
        printing = true;
        std::this_thread::sleep_for(500ms);
        return base::Outcome::success("Ticket impresso com sucesso");
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    peer.command({{"send", R"({"type": "print", "id": 5, "data": {}})"}});
    while (!printing) {
        std::this_thread::sleep_for(5ms);
    }
    // The job is still in its 500 ms sleep here, so the connection closes under it and its result
    // has nowhere to go.
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
    // "ok" is the outcome of the print, not of the delivery: the callback reports success although
    // sending the result failed, which shows up only as the error logged below.
    EXPECT_EQ(h.count_of("result 5 ok"), 1u);
    EXPECT_EQ(logs.count("ERROR websocket_client: Erro ao enviar resultado: "), 1u)
        << logs.joined();
    EXPECT_EQ(peer.connections(), 1);
}

TEST(Channel, AnErrorThrownByThePrintJobIsALostConnection) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    // The return type has to be spelled out: a body that only throws would be deduced as void,
    // which does not fit the std::function.
    h.print = [](const std::string&, const Message&) -> base::Outcome {
        throw std::runtime_error("spooler explodiu");
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    peer.command({{"send", R"({"type": "print", "id": 9, "data": {}})"}});
    // A second "connected" means that the client survived the exception and came back by the usual
    // back-off.
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 2));
    // The text of the exception takes the place of a network error as the reason given for the
    // loss.
    EXPECT_EQ(logs.count("WARNING websocket_client: Conexão perdida: spooler explodiu"), 1u);
    EXPECT_EQ(h.count_of("disconnected"), 1u);
    EXPECT_EQ(h.count_of("result"), 0u);
    EXPECT_EQ(peer.messages(1).size(), 1u);  // the auth alone: no result for that job
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

// print_message(4) gives {"type": "print", "id": 4, "data": {}}, the smallest job the client
// accepts together with an id.
std::string print_message(int id) {
    return R"({"type": "print", "id": )" + std::to_string(id) + R"(, "data": {}})";
}

TEST(Channel, NothingQueuedRunsAfterTheConnectionHasEnded) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    std::atomic<int> printed{0};
    h.print = [&](const std::string&, const Message&) {
        ++printed;
        std::this_thread::sleep_for(300ms);
        return base::Outcome::success("Ticket impresso com sucesso");
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // Three prints and an orderly close: the jobs read ahead belong to a connection that has
    // ended, their results could never reach the server.
    for (int id = 1; id <= 3; ++id) {
        peer.command({{"send", print_message(id)}});
    }
    peer.command({{"close", 1000}});
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 2));
    // Longer than two jobs of 300 ms, so a queued job that wrongly ran on would have been counted
    // by now.
    std::this_thread::sleep_for(700ms);
    // At most one, not exactly one: the close may be noticed before the first job has begun.
    EXPECT_LE(printed.load(), 1);

    // Stop while a job prints: the job finishes, nothing queued behind it runs.
    printed = 0;
    for (int id = 4; id <= 6; ++id) {
        peer.command({{"send", print_message(id)}});
    }
    const auto deadline = std::chrono::steady_clock::now() + scaled(5s);
    while (printed.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    // Polling every 5 ms sees the first job well within its 300 ms, so the stop below falls while
    // it prints and two more jobs are queued.
    ASSERT_EQ(printed.load(), 1);
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
    std::this_thread::sleep_for(700ms);
    EXPECT_LE(printed.load(), 1);
    // One connection for each half: the stop must not be followed by a reconnect.
    EXPECT_EQ(peer.connections(), 2);
}

// A job that holds the line does not stop the reading behind it: pings are answered and pongs
// noticed while the backlog waits, and every job's result goes back in order.
TEST(Channel, KeepAliveGoesOnWhileABacklogWaitsForALongJob) {
    PeerServer peer("ok");
    test::LogCapture logs;
    ClientOptions options;
    // The first job lasts 15 s, which is 30 ping intervals and 15 pong time-outs. If the reading
    // stopped behind it, the pongs would go unnoticed and the client would drop the connection
    // long before the job ended.
    options.ping_interval = 500ms;
    options.pong_timeout = 1s;
    Harness h(peer.url(), options);
    std::atomic<bool> first{true};
    h.print = [&](const std::string&, const Message&) {
        // exchange returns the old value, so only the first job sees true and sleeps; the others
        // finish at once.
        if (first.exchange(false)) {
            std::this_thread::sleep_for(15s);
        }
        return base::Outcome::success("Ticket impresso com sucesso");
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    constexpr int JOBS = 70;
    for (int id = 1; id <= JOBS; ++id) {
        peer.command({{"send", print_message(id)}});
    }
    // A second connection also ends the wait: the expected count can then no longer be reached on
    // connection 1, and the check that follows fails right away with the log and not after the
    // full time-out.
    ASSERT_TRUE(peer.wait_for(
        [&](const auto&) { return peer.messages(1).size() == JOBS + 1 || peer.connections() > 1; },
        scaled(40s)))
        << logs.joined();
    const auto sent = peer.messages(1);
    ASSERT_EQ(sent.size(), JOBS + 1u) << logs.joined();
    for (int id = 1; id <= JOBS; ++id) {
        // Index 0 holds the auth, so the result of job 1 is at index 1 and that of job 70 at index
        // 70. This also proves the order of the results.
        EXPECT_EQ(sent[static_cast<std::size_t>(id)],
                  R"({"type": "print_result", "id": )" + std::to_string(id) +
                      R"(, "status": "success", "message": "Ticket impresso com sucesso"})");
    }
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    EXPECT_EQ(logs.count("keep-alive"), 0u) << logs.joined();
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

// Holds print jobs until the test lets them go.
class Gate {
public:
    // Counts the caller, then blocks it until open() has been called. Waiting releases the mutex,
    // which lets the test thread look at the count meanwhile. The gate never shuts again, so later
    // jobs pass straight through.
    base::Outcome pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        return base::Outcome::success("Ticket impresso com sucesso");
    }
    // The count is a running total: jobs that have already left still count, and wait_entered(1)
    // stays true from the first job on. It returns false on a time-out.
    bool wait_entered(int n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Jobs and wait_entered() sleep on the same condition variable, so all are woken and each
        // checks its own condition.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// A connection lost while a job prints is reported and replaced at once; the job finishes alone
// (its result cannot reach the server), nothing read ahead from that connection runs, and the
// next connection's job waits for it.
TEST(Channel, AConnectionLostDuringAJobIsReplacedWhileTheJobFinishes) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> overlap{0};
    h.print = [&](const std::string&, const Message&) {
        if (++running > 1) {
            ++overlap;
        }
        // Kept in a variable so that running drops only after the gate has let the job go; until
        // then any other job that starts counts as an overlap.
        const base::Outcome outcome = gate.pass();
        --running;
        return outcome;
    };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    for (int id = 1; id <= 3; ++id) {
        peer.command({{"send", print_message(id)}});
    }
    // Job 1 must be inside the gate before the connection is cut, or it would be dropped with jobs
    // 2 and 3 and never produce a result.
    ASSERT_TRUE(gate.wait_entered(1, scaled(5s)));
    peer.command({{"terminate", true}});
    const bool replaced = h.wait_event("connected", scaled(10s), 2);
    // The gate is still shut here, so a second connection proves that the client did not wait for
    // the job. A mere EXPECT lets the test go on to open the gate even on failure.
    EXPECT_TRUE(replaced) << "the client waited for the job before noticing the lost connection";
    EXPECT_EQ(h.count_of("disconnected"), 1u);
    // 1006 is never sent on the wire: it is the code for a connection that ended without a close
    // frame.
    EXPECT_EQ(logs.count("Conexão WebSocket encerrada (código 1006)"), 1u) << logs.joined();
    // The new connection's job waits for the one still printing.
    peer.command({{"send", print_message(4)}});
    // Time for job 4 to start too early; if it did, it would meet job 1 in the gate and overlap
    // would become 1.
    std::this_thread::sleep_for(300ms);
    gate.open();
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) {
            return is_message(
                e,
                R"({"type": "print_result", "id": 4, "status": "success", "message": "Ticket impresso com sucesso"})");
        },
        scaled(10s)));
    EXPECT_TRUE(h.wait_event("result 1 ok", scaled(5s)));
    // The one error belongs to job 1, whose own connection is gone. Its result is not sent over
    // the new one.
    EXPECT_EQ(logs.count("ERROR websocket_client: Erro ao enviar resultado: "), 1u)
        << logs.joined();
    EXPECT_EQ(gate.entered(), 2);  // jobs 1 and 4: 2 and 3 came from the lost connection
    EXPECT_EQ(overlap, 0);
    EXPECT_EQ(peer.messages(1).size(), 1u);  // the auth alone
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

// What is read ahead is bounded by bytes: beyond the bound the agent closes the connection
// (1008) with a warning that says why, and connects again.
TEST(Channel, ReadAheadBeyondItsBoundClosesTheConnection) {
    PeerServer peer("ok");
    test::LogCapture logs;
    ClientOptions options;
    // 3 x 65536 = 196608 bytes fit, and the 16 bytes of the ping bring that to 196624. A fourth
    // message would make 262160, above 200000.
    options.read_ahead_limit = 200000;
    Harness h(peer.url(), options);
    Gate gate;
    h.print = [&](const std::string&, const Message&) { return gate.pass(); };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    peer.command({{"send", print_message(1)}});
    // With job 1 held in the gate nothing behind it is consumed, so what is sent from here on
    // piles up in the read-ahead.
    ASSERT_TRUE(gate.wait_entered(1, scaled(5s)));
    // Three messages of 65536 bytes fit within the bound; the fourth does not.
    for (int i = 0; i < 3; ++i) {
        peer.command({{"send_size", 65536}});
    }
    peer.command({{"send", R"({"type": "ping"})"}});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    peer.command({{"send_size", 65536}});
    // n is the number of the connection: the first one must be closed, and by the agent, with
    // 1008.
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["n"] == 1 && e["code"] == 1008; },
        scaled(10s)))
        << logs.joined();
    EXPECT_TRUE(h.wait_event("connected", scaled(10s), 2));
    EXPECT_EQ(logs.count("WARNING websocket_client: Conexão WebSocket encerrada (código 1008): "
                         "mais de 200000 bytes de mensagens à espera"),
              1u)
        << logs.joined();
    // Job 1 was held all along while the client closed and connected again; let go now, it still
    // reports to the callback.
    gate.open();
    EXPECT_TRUE(h.wait_event("result 1 ok", scaled(5s)));
    EXPECT_EQ(peer.messages(1).size(), 1u);  // no pong, no result for the closed connection
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

// An orderly close waits for the server's answer only for the close time-out, not the opening's.
TEST(Channel, AnOrderlyCloseGivesUpOnAServerThatIgnoresIt) {
    PeerServer peer("ok");
    ClientOptions options;
    // The two limits are far apart, and the 8 s wait below (before scaling) lies between them: a
    // close bound by the opening's 20 s would not be done in time.
    options.open_timeout = 20s;
    options.close_timeout = 1s;
    Harness h(peer.url(), options);
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // From here on the server does not read, so the close frame gets no answer and only the
    // time-out can end the handshake.
    peer.command({{"deaf", true}});
    h.stop_recorded(1);
    EXPECT_TRUE(h.wait_event("stopped 1", scaled(8s))) << "the close waited for the open time-out";
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, ASendThatFailsBecauseTheServerClosedReportsTheClose) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // The pong goes out after the close frame has come in.
    for (int round = 2; round <= 6; ++round) {
        // One command carries both the ping and the close, so the server's close is already on its
        // way when the client tries to answer.
        peer.command({{"send", R"({"type": "ping"})"}, {"close", 1011}, {"reason", "falha"}});
        // The first connection was number 1, so round 2 waits for the second and round 6 for the
        // sixth: five closes in all, the number of warnings expected below.
        ASSERT_TRUE(h.wait_event("connected", scaled(10s), static_cast<std::size_t>(round)));
    }
    EXPECT_EQ(logs.count("Servidor encerrou conexão com erro interno (1011)"), 5u) << logs.joined();
    // A failed write would be logged as "Conexão perdida". None may appear: the close code and its
    // meaning take precedence over the error of the send.
    EXPECT_EQ(logs.count("Conexão perdida"), 0u) << logs.joined();
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, ASecondStopLetsTheFirstCloseInOrder) {
    PeerServer peer("ok");
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // The server reads the close frame only after a second: both stops wait for its answer.
    peer.command({{"pause_ms", 1000}});
    const auto begin = std::chrono::steady_clock::now();
    h.stop_recorded(1);
    // Puts the second stop in the middle of the first one's wait for the server.
    std::this_thread::sleep_for(200ms);
    h.stop_recorded(2);
    ASSERT_TRUE(h.wait_event("stopped", scaled(10s), 2));
    // The server pauses for 1000 ms, and 900 leaves some slack for timing. A shorter time would
    // mean that the second stop had cut the first one's handshake.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 900ms);
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["code"] == 1000; }, scaled(5s)))
        << "the close handshake was cut short";
}

TEST(Channel, AuthAnsweredWithPingRetriesAfterOneSecond) {
    // The plan names one behaviour per connection, in order: the first answers the auth with a
    // ping, the second accepts it.
    PeerServer peer("ping,ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    EXPECT_EQ(logs.count("WARNING websocket_client: Conexão perdida: Resposta inesperada: ping"),
              1u);
    EXPECT_EQ(logs.count("INFO websocket_client: Reconectando em 1s..."), 1u);
    EXPECT_EQ(h.waits(), std::vector<int>{1});
    // "disconnected" comes first, before any "connected": an attempt that fails during
    // authentication is reported as a disconnection too.
    EXPECT_EQ(h.events().front(), "disconnected");
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, RefusalsEndTheClient) {
    // Each row gives a plan, the exact sequence of events and a piece of the log expected once. An
    // auth_error reports only auth_failed, while a 1011 close during authentication reports
    // auth_failed and then disconnected. In both cases the client gives up.
    const struct {
        const char* plan;
        std::vector<std::string> events;
        const char* log;
    } rows[] = {
        {"error",
         {"auth_failed: Token inválido"},
         "ERROR websocket_client: Autenticação rejeitada: Token inválido"},
        {"error_msg",
         {"auth_failed: Token expirado"},
         "ERROR websocket_client: Autenticação rejeitada: Token expirado"},
        {"close1011_reason",
         {"auth_failed: Conexão encerrada pelo servidor durante autenticação (1011). Verifique "
          "URL/token ou o backend. Motivo do servidor: backend fora do ar.",
          "disconnected"},
         "ERROR websocket_client: Conexão encerrada pelo servidor durante autenticação (1011). "
         "Verifique URL/token ou o backend. Motivo do servidor: backend fora do ar."},
        {"close1011_blank",
         {"auth_failed: Conexão encerrada pelo servidor durante autenticação (1011). Verifique "
          "URL/token ou o backend.",
          "disconnected"},
         "o backend."},
    };
    for (const auto& row : rows) {
        // Server, log and harness are new for each row, so the counts below concern that row
        // alone.
        PeerServer peer(row.plan);
        test::LogCapture logs;
        Harness h(peer.url());
        h.start();
        // No stop() was called: the client has to end by itself after the refusal.
        EXPECT_TRUE(h.wait_finished(scaled(10s))) << row.plan;
        EXPECT_EQ(h.events(), row.events) << row.plan;
        EXPECT_EQ(logs.count(row.log), 1u) << row.plan << "\n" << logs.joined();
        EXPECT_TRUE(h.waits().empty());
        EXPECT_EQ(peer.connections(), 1);
    }
}

// One way of answering the auth that the client treats as a passing failure and not as a refusal.
struct AuthAnswer {
    const char* plan;
    std::vector<std::string> lines;  // warnings of the first attempt, in order
};

class ChannelAuthAnswer : public ::testing::TestWithParam<AuthAnswer> {};

// Answers to "auth" that are failures of the attempt: warnings, on_disconnected, back-off.
TEST_P(ChannelAuthAnswer, IsAFailedAttemptFollowedByBackoff) {
    // The added "ok" lets the second attempt succeed: "notjson" becomes the plan "notjson,ok", and
    // reaching "connected" proves that the client tried again.
    PeerServer peer(std::string(GetParam().plan) + ",ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    std::vector<std::string> warnings;
    for (const auto& line : logs.messages()) {
        if (line.rfind("WARNING", 0) == 0) {
            warnings.push_back(line);
        }
    }
    // The whole list is compared, so a surplus warning or a different order fails as well as a
    // missing one.
    EXPECT_EQ(warnings, GetParam().lines);
    EXPECT_EQ(h.events().front(), "disconnected");
    EXPECT_EQ(h.waits(), std::vector<int>{1});
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

// The plan doubles as the test's name suffix, so it must be unique and use only letters, digits
// and underscores. The parse error is the JSON library's own wording, so a change there shows up
// here. A 1000 close counts as a failure only during authentication; later it leads to a quiet
// reconnect.
INSTANTIATE_TEST_SUITE_P(
    ChannelAuth, ChannelAuthAnswer,
    ::testing::Values(
        AuthAnswer{"notjson",
                   {"WARNING websocket_client: Mensagem JSON inválida: parse error at line 1, "
                    "column 2: syntax error while parsing value - invalid literal; last read: "
                    "'no'",
                    "WARNING websocket_client: Conexão perdida: Resposta de autenticação "
                    "inválida"}},
        AuthAnswer{"close1000",
                   {"WARNING websocket_client: Conexão WebSocket encerrada (código 1000): "
                    "fechamento normal"}}),
    [](const auto& row) { return std::string(row.param.plan); });

TEST(Channel, Close1011WithoutReasonDuringAuthenticationEndsTheClient) {
    PeerServer peer("close1011");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
    // Without a reason from the server the message simply ends after the advice, with no "Motivo
    // do servidor" part.
    EXPECT_EQ(h.events(), (std::vector<std::string>{
                              "auth_failed: Conexão encerrada pelo servidor durante autenticação "
                              "(1011). Verifique URL/token ou o backend.",
                              "disconnected"}));
    EXPECT_TRUE(h.waits().empty());
    EXPECT_EQ(peer.connections(), 1);
}

TEST(Channel, MessagesUpTo65536BytesArriveLargerOnesClose1009) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // 65536 bytes arrive (and are not JSON): the connection stays.
    peer.command({{"send_size", 65536}});
    peer.command({{"send", R"({"type": "ping"})"}});
    ASSERT_TRUE(peer.wait_for([](const auto& e) { return is_message(e, R"({"type": "pong"})"); },
                              scaled(5s)));
    // The JSON warning is the proof of arrival: the message of exactly 65536 bytes got through to
    // the parser and was not refused for its size.
    EXPECT_EQ(logs.count("Mensagem JSON inválida"), 1u);
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    // One byte more: the agent closes with 1009 (message too big) and reconnects.
    peer.command({{"send_size", 65537}});
    EXPECT_TRUE(peer.wait_for(
        [](const auto& e) { return e["event"] == "close" && e["n"] == 1 && e["code"] == 1009; },
        scaled(5s)));
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 2));
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, ClosesAfterAuthentication) {
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url());
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // An orderly close: a new connection at once, nothing logged, no callback.
    peer.command({{"close", 1000}});
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 2));
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    // No wait at all was asked for: after an orderly close the client reconnects without going
    // through the back-off.
    EXPECT_TRUE(h.waits().empty());
    // 1011 after authentication: a warning and back-off.
    peer.command({{"close", 1011}, {"reason", "falha"}});
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 3));
    EXPECT_EQ(logs.count("WARNING websocket_client: Servidor encerrou conexão com erro interno "
                         "(1011). Verifique backend, URL configurada e token."),
              1u);
    // A message over 65536 bytes ends the connection too; the back-off starts again at 1.
    peer.command({{"send_size", 70000}});
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 4));
    // Only the oversized message has produced this line so far; the 1011 close has a wording of
    // its own.
    EXPECT_EQ(logs.count("WARNING websocket_client: Conexão WebSocket encerrada (código "), 1u)
        << logs.joined();
    // A connection dropped without a close frame.
    peer.command({{"terminate", true}});
    ASSERT_TRUE(h.wait_event("connected", scaled(10s), 5));
    // Two, because the close for the oversized message is logged as 1006 on this side as well,
    // although the server is sent 1009. The dropped connection is the second.
    EXPECT_EQ(logs.count("Conexão WebSocket encerrada (código 1006)"), 2u) << logs.joined();
    // One wait each for the 1011, the oversized message and the drop. Each is 1 because the
    // authentication in between resets the series; the orderly close adds none.
    EXPECT_EQ(h.waits(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(h.count_of("disconnected"), 3u);
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
}

TEST(Channel, BackoffSeriesAndItsReset) {
    // Nothing listens: every attempt fails to connect.
    test::LogCapture logs;
    Harness h("ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/ws/printer");
    std::atomic<int> seen{0};
    h.on_wait = [&](int) {
        // Ends the client during its eighth wait. That wait is already recorded when this runs, so
        // the list below has eight entries and no ninth attempt follows.
        if (++seen == 8) {
            h.stop();
        }
    };
    h.start();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
    // The wait doubles from 1 to 16; the next would be 32 and is held at 30 from then on.
    EXPECT_EQ(h.waits(), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(h.count_of("disconnected"), 8u);
    // The system's text alone: no library location or category tag.
    for (const auto& line : logs.messages()) {
        if (line.find("Conexão perdida") != std::string::npos) {
            EXPECT_EQ(line,
                      "WARNING websocket_client: Conexão perdida: abertura da conexão (TCP): "
                      "Connection refused");
        }
    }
    EXPECT_EQ(logs.count("Conexão perdida"), 8u);

    // Two refused answers, a success, a 1011 close, one more refused answer, a success.
    PeerServer peer("ping,ping,ok,ping,ok");
    Harness again(peer.url());
    again.start();
    ASSERT_TRUE(again.wait_event("connected", scaled(10s)));
    peer.command({{"close", 1011}});
    ASSERT_TRUE(again.wait_event("connected", scaled(10s), 2));
    again.stop();
    EXPECT_TRUE(again.wait_finished(scaled(5s)));
    // The refused answers wait 1 and 2. The success resets the series, so the 1011 close waits 1,
    // and the refusal after it waits 2: reaching the server is not enough for a reset, only
    // authentication is.
    EXPECT_EQ(again.waits(), (std::vector<int>{1, 2, 1, 2}));
}

TEST(Channel, StopDuringABackoffWaitEndsWhenTheWaitIsOver) {
    PeerServer peer("ping");
    Harness h(peer.url());
    // A wait of real length, so the stop made at its start falls inside it. The client must then
    // end without a second attempt, which the connection count checks.
    h.wait_time = 300ms;
    h.on_wait = [&](int) { h.stop(); };
    h.start();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(h.waits(), std::vector<int>{1});
}

TEST(Channel, TimeOutsForAuthAndKeepAlive) {
    ClientOptions fast;
    fast.auth_timeout = 300ms;
    fast.ping_interval = 200ms;
    fast.pong_timeout = 300ms;
    {
        // This server never answers the auth, so only auth_timeout can end the attempt. The stop
        // in on_wait keeps the client from trying again.
        PeerServer peer("silent");
        test::LogCapture logs;
        Harness h(peer.url(), fast);
        h.on_wait = [&](int) { h.stop(); };
        h.start();
        EXPECT_TRUE(h.wait_finished(scaled(10s)));
        EXPECT_EQ(logs.count("WARNING websocket_client: Conexão perdida: sem resposta de "
                             "autenticação"),
                  1u)
            << logs.joined();
    }
    PeerServer peer("ok");
    test::LogCapture logs;
    Harness h(peer.url(), fast);
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // This is a WebSocket ping frame, which the peer reports as an event of its own, not the JSON
    // message {"type": "ping"}.
    EXPECT_TRUE(peer.wait_for([](const auto& e) { return e["event"] == "ping"; }, scaled(5s)));
    // Four ping intervals of 200 ms, and well over the pong time-out of 300 ms: a client that
    // missed the pongs would have dropped the connection by now.
    std::this_thread::sleep_for(800ms);  // answered pings keep the connection
    EXPECT_EQ(h.count_of("disconnected"), 0u);
    peer.command({{"no_pong", true}});
    ASSERT_TRUE(h.wait_event("disconnected", scaled(10s)));
    // A missing pong is logged with 1006, like a connection that was cut, followed by the reason.
    EXPECT_EQ(logs.count("Conexão WebSocket encerrada (código 1006): sem resposta ao ping de "
                         "keep-alive"),
              1u)
        << logs.joined();
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
}

// A server that stops reading but keeps TCP open: once the socket's buffers are full a write
// never completes. That write counts as a lost connection after the pong time-out, and the client
// connects again. The result here is larger than the loopback's buffers (a few MB), so one
// write stands for the many answers that fill them on a real connection.
TEST(Channel, AWriteTheServerNeverReadsIsALostConnection) {
    PeerServer peer("ok");
    test::LogCapture logs;
    ClientOptions options;
    options.pong_timeout = 1s;  // and no ping goes out during the test: only the write can tell
    Harness h(peer.url(), options);
    h.print = [](const std::string&, const Message&) {
        // 32 << 20 is 33554432 bytes, sent back as the message of a single result.
        return base::Outcome::success(std::string(std::size_t{32} << 20, 'x'));
    };
    h.on_wait = [&](int) { h.stop(); };
    h.start();
    ASSERT_TRUE(h.wait_event("connected", scaled(10s)));
    // Both parts travel in one command, so the server has stopped reading before the large result
    // reaches it.
    peer.command({{"deaf", true}, {"send", print_message(1)}});
    EXPECT_TRUE(h.wait_event("disconnected", scaled(20s))) << logs.joined();
    EXPECT_TRUE(h.wait_finished(scaled(10s)));
    // The "1 s" in the text is the pong_timeout set above, which also limits how long a write may
    // stand still.
    EXPECT_EQ(
        logs.count("WARNING websocket_client: Conexão WebSocket encerrada (código 1006): envio "
                   "parado por mais de 1 s: o servidor não lê a conexão"),
        1u)
        << logs.joined();
}

TEST(Channel, StopWhileConnectingLeavesNothingOpen) {
    // A listener that never answers the opening handshake.
    PeerServer peer("ok");
    Harness h("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws/printer");
    h.start();
    // Follows start() at once, so the stop may meet the client at any stage of connecting. The
    // checks below hold for each of them.
    h.stop();
    EXPECT_TRUE(h.wait_finished(scaled(5s)));
    std::this_thread::sleep_for(200ms);
    // Whether the server saw a connection at all depends on timing. If it did, a close must
    // follow; if not, there is nothing to check.
    for (const auto& e : peer.events()) {
        if (e["event"] == "connection") {
            EXPECT_TRUE(
                peer.wait_for([](const auto& c) { return c["event"] == "close"; }, scaled(5s)));
        }
    }
    EXPECT_EQ(h.count_of("connected"), 0u);
    // The token is sent only in the auth message, so an empty list means that it never left the
    // client.
    EXPECT_TRUE(peer.messages().empty()) << "the token reached a peer after the stop";
}

}  // namespace
}  // namespace agent::channel
