// The two commands as a user runs them: receipt-preview on a ticket file, and the virtual printer
// as the device of a queue of the private CUPS scheduler, printed to by the agent's own pipeline.
#include "config/config.h"
#include "escpos/calibration.h"
#include "printing/printer_service.h"
#include "receipt/receipt_renderer.h"
#include "receipt/ticket_bytes.h"
#include "receipt_support.h"
#include "spooler/cups.h"
#include "support/cups_scheduler.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace agent::receipt {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::scaled;

// The tests build a ticket here both as a tool's input and for the expected bytes, so the two
// sides differ only if the tools change something. Only the QR text varies between calls.
Json ticket(const std::string& qrcode) {
    return Json{{"header", "Clínica São Lucas"}, {"code", "B117"},
                {"services", "Consulta"},        {"created_date", "2024-05-17 09:41"},
                {"footer", "Obrigado"},          {"qrcode", qrcode}};
}

// Goes round in a circle: ticket to bytes and picture, then the saved bytes alone to a second
// picture that must equal the first.
TEST(ReceiptPreview, WritesTheTicketAndItsBytesAndRendersACapture) {
    test::TempDir dir;
    // A whole print message on standard input: its data is the ticket.
    test::write_file(dir / "message.json",
                     Json{{"type", "print"}, {"id", 7}, {"data", ticket("fila/B117")}}.dump());
    // The program and paths are passed as $0 to $3 rather than pasted into the script, so no
    // character in a path needs escaping. The shell is there for the input redirection, and exec
    // puts the preview in its place, so wait() sees the preview's own exit status.
    test::Process preview(
        {"/bin/sh", "-c", "exec \"$0\" --layout classic -o \"$1\" --save-bin \"$2\" < \"$3\"",
         RECEIPT_PREVIEW_EXE, (dir / "ticket.png").string(), (dir / "ticket.bin").string(),
         (dir / "message.json").string()},
        {});
    ASSERT_EQ(preview.wait(scaled(30s)), 0) << preview.err();
    // The width is fixed at 576, while the height is left open because it follows from the
    // content.
    EXPECT_NE(preview.out().find("ticket.png: 576 x "), std::string::npos) << preview.out();
    // The expected bytes come from the inner ticket alone, so a match also proves that the
    // surrounding message was unwrapped.
    EXPECT_EQ(test::read_file(dir / "ticket.bin"),
              ticket_bytes(ticket("fila/B117"), CLASSIC_MODEL));
    // zbar_read gives one line per code, so comparing the whole string also rules out a second
    // code in the picture.
    EXPECT_EQ(zbar_read(dir / "ticket.png"), "fila/B117\n");

    test::Process capture({RECEIPT_PREVIEW_EXE, "--from-bin", (dir / "ticket.bin").string(), "-o",
                           (dir / "capture.png").string()},
                          {});
    ASSERT_EQ(capture.wait(scaled(30s)), 0) << capture.err();
    // The PNG files are compared byte for byte, so drawing and encoding must give the same output
    // for the same receipt bytes.
    EXPECT_EQ(test::read_file(dir / "capture.png"), test::read_file(dir / "ticket.png"));
}

TEST(ReceiptPreview, RefusedTicketsAndBadInputEndWithAClearError) {
    test::TempDir dir;
    test::write_file(dir / "missing.json", R"({"code": "A1"})");
    test::write_file(dir / "broken.json", R"({"code": )");
    // Three ways to fail: valid JSON with only a code, JSON cut off after the colon, and a file
    // that is never written. The first message names four fields in alphabetical order; qrcode is
    // absent too but not listed, so a ticket may lack it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing.json",
         "the agent would refuse this ticket: Campos obrigatórios ausentes: "
         "created_date, footer, header, services"},
        {"broken.json", "the ticket is not JSON"},
        {"absent.json", "cannot read"},
    };
    for (const auto& [file, message] : cases) {
        test::Process preview(
            {RECEIPT_PREVIEW_EXE, (dir / file).string(), "-o", (dir / "out.png").string()}, {});
        EXPECT_EQ(preview.wait(scaled(30s)), 2) << file;
        EXPECT_NE(preview.err().find(message), std::string::npos) << preview.err();
    }
    // All the cases name the same output file, so one check after the loop catches a picture left
    // by any of them.
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

TEST(VirtualPrinter, DrawsEachJobTheAgentPrintsThroughCups) {
    test::TempDir dir;
    // Port 0 lets the system choose a free port, so the real number has to be read from the
    // banner. With --jobs 2 the printer exits by itself after the second job, which the wait
    // further down relies on.
    test::Process printer({VIRTUAL_PRINTER_EXE, "--port", "0", "--dir", dir.path().string(),
                           "--keep-bin", "--jobs", "2"},
                          {});
    ASSERT_TRUE(printer.wait_for_stdout("receipts go to", scaled(30s))) << printer.err();
    std::smatch port;
    // The match results point into the searched string, so the banner needs a named copy that
    // lives as long as they are used.
    const std::string banner = printer.out();
    ASSERT_TRUE(std::regex_search(banner, port, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner;

    test::CupsScheduler scheduler;
    scheduler.add_raw_queue("virtual", "socket://127.0.0.1:" + port[1].str());
    std::string model;
    // The service asks for the model through the callback, which reads the local variable by
    // reference. Changing that variable in the loop is enough to switch layouts on the same
    // service.
    const printing::PrinterService service(spooler::make_cups_spooler(scheduler.server()),
                                           std::make_shared<base::SystemClock>(),
                                           [&model] { return model; });
    const std::vector<std::string> models{std::string(CLASSIC_MODEL), "default"};
    for (const std::string& m : models) {
        model = m;
        EXPECT_EQ(service.print_ticket("virtual", ticket("https://fila.example.com/" + m)),
                  base::Outcome::success("Ticket impresso com sucesso"))
            << m;
    }
    // The exit after two jobs is the signal that the output files can be read; before it, a job
    // may still be on its way through the scheduler.
    ASSERT_EQ(printer.wait(scaled(60s)), 0) << printer.out() << printer.err();

    for (std::size_t i = 0; i < models.size(); ++i) {
        // Jobs are numbered from 1 in order of arrival, so index 0 is job-0001. The fixed zeros
        // hold for up to nine models.
        const std::string stem = "job-000" + std::to_string(i + 1);
        const std::string expected =
            ticket_bytes(ticket("https://fila.example.com/" + models[i]), models[i]);
        EXPECT_EQ(test::read_file(dir / (stem + ".bin")), expected) << models[i];
        EXPECT_NE(printer.out().find("job " + std::to_string(i + 1) + ": " +
                                     std::to_string(expected.size()) + " bytes from 127.0.0.1:"),
                  std::string::npos)
            << printer.out();
        EXPECT_EQ(zbar_read(dir / (stem + ".png")), "https://fila.example.com/" + models[i] + "\n");
    }
}

// The calibration as a person runs it: `printer_agent --calibrate` prints the ticket through the
// private scheduler to the virtual printer; the numbers read on it, given back, save the profile
// they name, and the next test print is printed for that profile.
TEST(VirtualPrinter, CalibrationTicketThenTheChosenProfilePrintsTheNextTest) {
    test::TempDir dir;
    test::Process printer({VIRTUAL_PRINTER_EXE, "--port", "0", "--dir", dir.path().string(),
                           "--keep-bin", "--jobs", "2"},
                          {});
    ASSERT_TRUE(printer.wait_for_stdout("receipts go to", scaled(30s))) << printer.err();
    std::smatch port;
    const std::string banner = printer.out();
    ASSERT_TRUE(std::regex_search(banner, port, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner;
    test::CupsScheduler scheduler;
    scheduler.add_raw_queue("virtual", "socket://127.0.0.1:" + port[1].str());

    test::TempDir home;
    // Covers config calls made in this process; the map below hands the same directory to the
    // child processes, so both sides read and write one configuration.
    test::ScopedEnv appdata("APPDATA", home.path().c_str());
    config::AgentConfig settings = config::DEFAULT_CONFIG();
    settings["printer_name"] = "virtual";
    config::save_config(settings);
    const std::map<std::string, std::string> env{{"APPDATA", home.path().string()},
                                                 {"CUPS_SERVER", scheduler.server()}};
    // Runs the agent to its end and returns its exit status with stdout followed by stderr. A run
    // that gives no status in time yields -100, which matches none of the expected codes.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), PRINTER_AGENT_EXE);
        auto p = std::make_unique<test::Process>(args, env);
        const auto status = p->wait(scaled(60s));
        return std::make_pair(status.value_or(-100), p->out() + p->err());
    };

    const auto [printed, printed_out] = run({"--calibrate"});
    EXPECT_EQ(printed, 0) << printed_out;
    EXPECT_NE(printed_out.find("Ticket de calibração impresso"), std::string::npos) << printed_out;
    EXPECT_NE(printed_out.find("--calibrate LINHA,RÉGUA,QR"), std::string::npos) << printed_out;

    // Bad numbers change nothing.
    const auto [refused, refused_out] = run({"--calibrate", "7,7,11"});
    EXPECT_EQ(refused, 2) << refused_out;
    // Read back from disk, so a profile written before the numbers were rejected would show up
    // here.
    EXPECT_FALSE(config::load_config().contains("printer_profile"));

    // The option is accepted in capitals too. The three numbers pick one sample each: 4 gives
    // PC850 with FS ., 7 is the ruler ending at 32 and gives 58 mm, and 11 is the QR code sent as
    // an image.
    const auto [saved, saved_out] = run({"--CALIBRATE", "4,7,11"});
    EXPECT_EQ(saved, 0) << saved_out;
    const std::string profile = "ESC/POS 58 mm, PC850, FS ., QR como imagem";
    EXPECT_NE(saved_out.find("Perfil de impressora salvo: " + profile), std::string::npos)
        << saved_out;
    EXPECT_EQ(config::load_config().value("printer_profile", ""), profile);

    const auto [tested, tested_out] = run({"--diagnose", "--print-test"});
    // No server in this test: the report fails on it, the test print itself goes through.
    EXPECT_EQ(tested, 1) << tested_out;
    EXPECT_NE(tested_out.find("Impressão de teste realizada com sucesso!"), std::string::npos)
        << tested_out;
    // The calibration ticket and this test print are the two jobs the printer waits for. A print
    // from either run with numbers would take the second place and break the job-0002 checks
    // below.
    ASSERT_EQ(printer.wait(scaled(60s)), 0) << printer.out() << printer.err();

    // The ticket: every sample numbered, as the printer draws it, and both QR codes.
    EXPECT_EQ(test::read_file(dir / "job-0001.bin"), escpos::calibration_ticket_bytes());
    // The captured bytes are rendered again in this process because the text of the lines can't be
    // read from the PNG.
    const Receipt ticket = render_receipt(test::read_file(dir / "job-0001.bin"));
    std::string text;
    for (const PrintedLine& line : ticket.lines) {
        text += line.text() + "\n";
    }
    for (const char* line : {"1) Ação Pão Ç Ã Õ é º", "2) Ação Pão Ç Ã Õ é º",
                             "3) Ação Pão Ç Ã Õ é º", "5) Ação Pão Ç Ã Õ é º"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // Each ruler is looked for by its number and its end mark: 7 with 32, 8 with 42, 9 with 48.
    for (const char* ruler : {"7) ", "32|", "8) ", "42|", "9) ", "48|",
                              "10) QR da impressora:", "11) QR como imagem:"}) {
        EXPECT_NE(text.find(ruler), std::string::npos) << ruler << " in\n" << text;
    }
    EXPECT_EQ(ticket.printer_wrapped, 0);
    // The codes are searched for one by one, so the order in which they are found doesn't matter.
    const std::string codes = zbar_read(dir / "job-0001.png");
    EXPECT_NE(codes.find("10\n"), std::string::npos) << codes;
    EXPECT_NE(codes.find("11\n"), std::string::npos) << codes;

    // The next test ticket, printed for the chosen profile.
    const std::string test_ticket = test::read_file(dir / "job-0002.bin");
    // Seven bytes: ESC @ resets the printer, FS . leaves Kanji mode, and ESC t 2 selects PC850, as
    // the saved profile says.
    EXPECT_EQ(test_ticket.substr(0, 7), std::string("\x1b@\x1c.\x1bt\x02", 7));
    EXPECT_EQ(test_ticket, ticket_bytes(printing::test_ticket(), "default", profile));
}

// A connection to 127.0.0.1:`port`; -1 on failure.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If no socket could be made, fd is already -1, so the connect is skipped and that value is
    // returned. On success the caller owns the descriptor and must close it.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One send may take only part of the data, so the loop drops what was accepted and goes on with
// the rest. MSG_NOSIGNAL turns a closed peer into a false result instead of a signal that would
// end the test program.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TEST(VirtualPrinter, RefusesAConnectionBeyondItsJobsAndDrawsAFloodOfUnknownBytes) {
    test::TempDir dir;
    // One job at a time and one in total: the open flood fills the only place, and the printer
    // exits once it is done.
    test::Process printer({VIRTUAL_PRINTER_EXE, "--port", "0", "--dir", dir.path().string(),
                           "--max-jobs", "1", "--jobs", "1"},
                          {});
    ASSERT_TRUE(printer.wait_for_stdout("receipts go to", scaled(30s))) << printer.err();
    std::smatch m;
    const std::string banner = printer.out();
    ASSERT_TRUE(std::regex_search(banner, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << banner;
    const int port = std::stoi(m[1].str());

    // The first connection sends a job of 16 MiB of bytes that start no command and stays open.
    const int job = connect_to(port);
    ASSERT_GE(job, 0);
    const std::string flood(16 << 20, '\x01');
    ASSERT_TRUE(send_all(job, flood));
    // The connect itself succeeds because the system completes the handshake; the refusal shows
    // only afterwards, in the printer's output and in the closed connection.
    const int extra = connect_to(port);
    ASSERT_GE(extra, 0);
    ASSERT_TRUE(printer.wait_for_stdout("refused", scaled(30s))) << printer.out();
    EXPECT_TRUE(std::regex_search(
        printer.out(),
        std::regex(
            R"(connection from 127\.0\.0\.1:\d+ refused: 1 jobs in progress \(--max-jobs 1\))")))
        << printer.out();
    char byte = 0;
    // A result of 0 means the other side closed in an orderly way; a reset would give -1 and fail
    // here.
    EXPECT_EQ(::recv(extra, &byte, 1, 0), 0) << "the refused connection was not closed";
    ::close(extra);

    ::shutdown(job, SHUT_WR);
    // Closing only the sending side marks the end of the job, so the printer can finish the
    // receipt and exit.
    ASSERT_EQ(printer.wait(scaled(60s)), 0) << printer.out() << printer.err();
    ::close(job);
    const std::string out = printer.out();
    EXPECT_NE(out.find("job 1: 16777216 bytes from 127.0.0.1:"), std::string::npos) << out;
    // Each \x01 counts as one skipped command. The first MAX_LISTED_SKIPS are reported singly and
    // the rest of the 16777216 in this one line.
    EXPECT_NE(out.find("job 1: skipped " + std::to_string((16u << 20) - MAX_LISTED_SKIPS) +
                       " more commands"),
              std::string::npos)
        << out;
    EXPECT_LT(std::count(out.begin(), out.end(), '\n'), 40) << "a line per skipped byte";
    EXPECT_TRUE(std::filesystem::exists(dir / "job-0001.png"));
}

}  // namespace
}  // namespace agent::receipt
