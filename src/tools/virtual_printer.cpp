// virtual-printer: a receipt printer without paper. It listens as a raw socket printer (the
// port 9100 kind, e.g. the device socket://127.0.0.1:9100 of a CUPS queue), takes each
// connection as one job, draws the job's ESC/POS bytes as a numbered PNG in a folder and logs a
// line per job. Jobs are drawn on worker threads; at most --max-jobs are received or drawn at
// once, and a connection beyond them is refused with a log line.
#include "receipt/receipt_renderer.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

// The defaults in this text repeat those of Options below; change both together.
constexpr const char* USAGE =
    "usage: virtual-printer [options]\n"
    "\n"
    "Listens as a raw socket printer and writes each job it receives as a numbered PNG of the\n"
    "80 mm receipt (job-0001.png, ...), with a line per job on standard output.\n"
    "\n"
    "  -p, --port N          TCP port; default 9100 (0: any free port, shown at start)\n"
    "  --bind ADDRESS        address to listen on; default 127.0.0.1\n"
    "  -d, --dir FOLDER      where the images go; default ./virtual-printer\n"
    "  --keep-bin            also keep each job's bytes (job-0001.bin, ...)\n"
    "  --jobs N              end after N jobs\n"
    "  --idle-timeout S      end a job whose sender is silent this many seconds; default 15\n"
    "  --max-jobs N          jobs received or drawn at the same time; a connection beyond\n"
    "                        them is refused; default 4\n"
    "  --code-table N        ESC t number of the power-on code table; default 3 (PC860)\n"
    "  --font FILE           monospaced font file; default: DejaVu Sans Mono through fontconfig\n"
    "  -h, --help            this text\n";

// A job larger than this is cut short: no receipt is that long.
constexpr std::size_t MAX_JOB_BYTES = 16 * 1024 * 1024;

// Complete once parse_options returns. VirtualPrinter keeps a const copy, which the drawing
// threads read without a lock.
struct Options {
    std::uint16_t port = 9100;
    std::string bind = "127.0.0.1";
    fs::path dir = "virtual-printer";
    bool keep_bin = false;
    // Without a value the printer runs until a signal stops it.
    std::optional<int> jobs;
    int idle_timeout = 15;
    int max_jobs = 4;
    agent::receipt::RenderOptions render;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both bounds are inclusive. The whole text must be a number: "9100x" stops after 4 of 5
// characters and is refused. Text that is empty or too large makes stol throw and ends in the same
// message.
long parse_number(const std::string& text, const std::string& option, long low, long high) {
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= low && value <= high) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw UsageError(option + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
}

Options parse_options(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps the loop's index over the value it returns, so the loop does not read that
        // argument again as an option.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError(a + " needs a value");
            }
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << USAGE;
            std::exit(0);
        } else if (a == "-p" || a == "--port") {
            // The range check is what makes the narrowing cast lossless: 65536 is refused and does
            // not wrap to port 0.
            o.port = static_cast<std::uint16_t>(parse_number(value(), a, 0, 65535));
        } else if (a == "--bind") {
            o.bind = value();
        } else if (a == "-d" || a == "--dir") {
            o.dir = value();
        } else if (a == "--keep-bin") {
            o.keep_bin = true;
        } else if (a == "--jobs") {
            o.jobs = static_cast<int>(parse_number(value(), a, 1, 1000000));
        } else if (a == "--idle-timeout") {
            o.idle_timeout = static_cast<int>(parse_number(value(), a, 1, 86400));
        } else if (a == "--max-jobs") {
            o.max_jobs = static_cast<int>(parse_number(value(), a, 1, 1000));
        } else if (a == "--code-table") {
            o.render.code_table = static_cast<int>(parse_number(value(), a, 0, 255));
        } else if (a == "--font") {
            o.render.font_file = value();
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    return o;
}

// The number after the highest job-NNNN.png already in the folder, so a new run adds to it.
int first_free_number(const fs::path& dir) {
    // regex_match needs the whole name to fit, so job-12.png and job-0001.png.bak do not count.
    // Nine digits at most keep stoi within an int. Being static, the expression is compiled once.
    static const std::regex name(R"(job-(\d{4,9})\.png)");
    int highest = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::smatch m;
        const std::string file = entry.path().filename().string();
        if (std::regex_match(file, m, name)) {
            highest = std::max(highest, std::stoi(m[1].str()));
        }
    }
    // With job-0001.png and job-0007.png in the folder the result is 8: gaps are not filled. An
    // empty folder gives 1.
    return highest + 1;
}

// Takes connections and reads them in coroutines on the one thread that runs io_, and draws on the
// threads of drawing_. The counters are touched on the io_ thread alone, so they need no lock; a
// worker hands its result back by posting to io_.
class VirtualPrinter {
public:
    // The folder must exist by now, because it is searched for the first free number; options_ is
    // declared before next_ and so is ready for that. The pool has no more threads than jobs
    // allowed or cores: 4 jobs on 2 cores give 2 threads, and further drawings queue.
    // hardware_concurrency may return 0, which counts as 1.
    VirtualPrinter(asio::io_context& io, Options options)
        : io_(io),
          options_(std::move(options)),
          next_(first_free_number(options_.dir)),
          drawing_(std::min<std::size_t>(static_cast<std::size_t>(options_.max_jobs),
                                         std::max(1u, std::thread::hardware_concurrency()))) {}

    asio::awaitable<void> listen(tcp::acceptor acceptor) {
        for (;;) {
            // as_tuple delivers the error as a value, so a failed accept does not end the loop
            // with an exception.
            auto [error, socket] =
                co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::operation_aborted) {
                co_return;
            }
            if (error) {
                log("accept failed: " + error.message());
                continue;
            }
            // Each job holds up to 16 MiB and a drawing: a flood of connections must not take
            // the machine's memory.
            if (active_ >= options_.max_jobs) {
                // Logged before the close, since a closed socket can no longer tell its peer's
                // address.
                log("connection from " + peer_of(socket) + " refused: " + std::to_string(active_) +
                    " jobs in progress (--max-jobs " + std::to_string(options_.max_jobs) + ")");
                socket.close(error);
                continue;
            }
            // Counted here and not inside job, so the next accept already sees this connection
            // whenever the coroutine starts.
            ++active_;
            asio::co_spawn(io_, job(std::move(socket)), asio::detached);
        }
    }

private:
    static std::string peer_of(const tcp::socket& socket) {
        boost::system::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        return peer.address().to_string() + ":" + std::to_string(peer.port());
    }

    // Collects bytes until the sender closes, falls silent, fails or passes the size limit, then
    // queues the drawing. What arrived before a failure or a timeout is still drawn, with the
    // cause added to the log line.
    asio::awaitable<void> job(tcp::socket socket) {
        boost::system::error_code ignored;
        const std::string from = peer_of(socket);
        std::string bytes;
        std::string ending = "";
        asio::steady_timer idle(io_);
        std::vector<char> buffer(65536);
        for (;;) {
            // Set again before each read, so the limit is on silence and not on the job's length:
            // at 15 s, a sender that pauses 10 s between blocks is not cut off.
            idle.expires_after(std::chrono::seconds(options_.idle_timeout));
            // The first operation to succeed cancels the other; index 0 is the read and 1 the
            // timer. as_tuple turns an end of stream or an error into an ordinary result, which
            // counts as success. As an exception it would leave the wait running until the timer.
            auto result = co_await (
                socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                idle.async_wait(asio::as_tuple(asio::use_awaitable)));
            if (result.index() == 1) {
                ending = ", sender silent for " + std::to_string(options_.idle_timeout) + " s";
                break;
            }
            const auto [error, n] = std::get<0>(result);
            // Appended before the error is looked at, so bytes delivered along with it are kept; n
            // is 0 when there are none.
            bytes.append(buffer.data(), n);
            // One read adds at most 65536 bytes, so the limit is passed by no more than that
            // before the cut. Exactly 16 MiB is not cut.
            if (bytes.size() > MAX_JOB_BYTES) {
                bytes.resize(MAX_JOB_BYTES);
                ending = ", cut short at 16 MiB";
                break;
            }
            if (error == asio::error::eof) {
                break;
            }
            if (error) {
                ending = ", connection failed: " + error.message();
                break;
            }
        }
        // The sender is released before the drawing, which may have to wait for a free worker.
        socket.close(ignored);
        if (bytes.empty()) {
            log("connection from " + from + " without data: no job" + ending);
            // No drawing follows to give the place back, so it is done here. Such a connection
            // takes no number and does not count towards --jobs.
            --active_;
            co_return;
        }
        // Drawn on a worker, so that a long drawing holds up neither the other jobs' reading nor
        // the refusals; the log lines and the job count stay on this thread.
        const int number = next_++;
        // The handler owns its copies of the data, because this coroutine ends right after posting
        // and its locals go with it.
        asio::post(drawing_, [this, number, bytes = std::move(bytes), from, ending] {
            std::vector<std::string> lines = draw(number, bytes, from, ending);
            asio::post(io_, [this, lines = std::move(lines)] {
                for (const std::string& line : lines) {
                    log(line);
                }
                // The place is freed only after the drawing, so jobs waiting for a worker still
                // count towards --max-jobs.
                --active_;
                // done_ moves only when --jobs was given. A job that could not be drawn counts
                // too, since draw reports a failure as a log line.
                if (options_.jobs && ++done_ >= *options_.jobs) {
                    // Makes io.run() return in run; jobs still being received are dropped.
                    io_.stop();
                }
            });
        });
    }

    // The job's PNG (and its bytes), and the log lines that tell of it.
    std::vector<std::string> draw(int number, const std::string& bytes, const std::string& from,
                                  const std::string& ending) const {
        std::vector<std::string> lines;
        char name[32];
        // At least four digits: 7 becomes job-0007 and 12345 becomes job-12345, both forms that
        // first_free_number finds again. The longest int gives 14 characters, well within the
        // buffer.
        std::snprintf(name, sizeof(name), "job-%04d", number);
        const fs::path png = options_.dir / (std::string(name) + ".png");
        std::string line = "job " + std::to_string(number) + ": " + std::to_string(bytes.size()) +
                           " bytes from " + from + ending;
        // A failure must not leave this method: the caller's next step posts the handler that
        // lowers active_, and without it the place would stay taken.
        try {
            // Written before the drawing, so the bytes of a job that fails to draw are there to
            // look at.
            if (options_.keep_bin) {
                std::ofstream out(options_.dir / (std::string(name) + ".bin"), std::ios::binary);
                out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            }
            const auto receipt = agent::receipt::render_receipt(bytes, options_.render);
            agent::receipt::write_png(receipt.image, agent::receipt::DOTS_PER_INCH, png);
            line += " -> " + png.string() + " (" + std::to_string(receipt.image.width) + " x " +
                    std::to_string(receipt.image.height) + " dots, " +
                    std::to_string(receipt.lines.size()) + " lines, " +
                    std::to_string(receipt.qr_codes.size()) + " QR codes, " +
                    std::to_string(receipt.cuts.size()) + " cuts, " +
                    std::to_string(receipt.skipped.size() + receipt.more_skipped) + " skipped)";
            lines.push_back(line);
            for (const std::string& entry : receipt.skipped) {
                lines.push_back("job " + std::to_string(number) + ": skipped " + entry);
            }
            if (receipt.more_skipped > 0) {
                lines.push_back("job " + std::to_string(number) + ": skipped " +
                                std::to_string(receipt.more_skipped) + " more commands");
            }
        } catch (const std::exception& e) {
            // The result is added to line only after the PNG is written, so here it still holds
            // just the job's number, size, sender and ending.
            lines.push_back(line + ": not drawn: " + e.what());
        }
        return lines;
    }

    static void log(const std::string& line) {
        // endl flushes each line, so the log can be followed live through a pipe or a file.
        std::cout << "virtual-printer: " << line << std::endl;
    }

    // Not owned: the context must outlive this object, as it does in run, where it is declared
    // first.
    asio::io_context& io_;
    const Options options_;
    int next_;
    int done_ = 0;
    int active_ = 0;  // connections accepted whose job is not yet drawn
    // Last: destroyed first, it waits for a drawing in progress, which uses the members above.
    asio::thread_pool drawing_;
};

// The order matters: the folder is made before the printer searches it, and the port is bound and
// the font tried before the listening line is printed.
int run(Options options) {
    std::error_code fs_error;
    // The error is not looked at; the test below decides, since what counts is that a folder is
    // there in the end.
    fs::create_directories(options.dir, fs_error);
    if (!fs::is_directory(options.dir)) {
        throw std::runtime_error("cannot create the folder " + options.dir.string());
    }
    boost::system::error_code error;
    // Takes numeric addresses and does no name lookup, so "localhost" is refused.
    const auto address = asio::ip::make_address(options.bind, error);
    if (error) {
        throw UsageError("--bind takes an IP address, not '" + options.bind + "'");
    }
    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(address, options.port);
    acceptor.open(endpoint.protocol());
    // Must come before bind. It lets a restarted printer take its port again while old connections
    // are still in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint, error);
    if (error) {
        throw std::runtime_error("cannot listen on " + options.bind + ":" +
                                 std::to_string(options.port) + ": " + error.message());
    }
    acceptor.listen();
    // Asked from the socket because with port 0 the system chooses the number, and the line
    // printed below must show the real one.
    const std::uint16_t port = acceptor.local_endpoint().port();
    // Loads the font and the code tables now, so a missing font shows before the first job.
    agent::receipt::render_receipt("", options.render);

    VirtualPrinter printer(io, options);
    std::cout << "virtual-printer: listening on " << options.bind << ":" << port
              << ", receipts go to " << fs::absolute(options.dir).string() << std::endl;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // An interrupt or a termination request ends io.run() normally, so the destructors run and a
    // drawing under way is finished.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, printer.listen(std::move(acceptor)), asio::detached);
    // Blocks until stop is called. Running the context on this single thread is what lets the
    // printer's counters go without a lock.
    io.run();
    std::cout << "virtual-printer: stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_options(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const UsageError& e) {
        std::cerr << "virtual-printer: " << e.what() << "\n(virtual-printer --help for usage)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "virtual-printer: " << e.what() << '\n';
        return 1;
    }
}
