// receipt-preview: draws a ticket as the receipt printer would print it. It builds the exact
// bytes the agent sends for the ticket in the chosen layout (or reads a captured stream) and
// writes them as a PNG of the 80 mm receipt.
#include "escpos/calibration.h"
#include "escpos/decoder.h"
#include "receipt/receipt_renderer.h"
#include "receipt/ticket_bytes.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using agent::receipt::CLASSIC_MODEL;

constexpr const char* USAGE =
    "usage: receipt-preview [options] [TICKET.json | -]\n"
    "       receipt-preview [options] --from-bin CAPTURE.bin\n"
    "\n"
    "Writes the receipt a ticket prints as, as a PNG of the paper's width (576 dots, 80 mm, at\n"
    "203 dpi unless the printer profile says otherwise).\n"
    "TICKET.json holds the ticket data (the \"data\" of a print message, or the whole message);\n"
    "without a file or with -, it is read from standard input.\n"
    "\n"
    "  -l, --layout NAME     default (\"Modelo reduzido\") or thermal_classic (\"Modelo\n"
    "                        destaque\"; classic for short); default: default\n"
    "  -o, --output FILE     the PNG to write; default: receipt.png\n"
    "  --save-bin FILE       also write the bytes the agent would send\n"
    "  --from-bin FILE       render a captured ESC/POS stream instead of a ticket\n"
    "  --calibration         render the calibration ticket instead of a ticket\n"
    "  -p, --profile NAME    printer profile of the capability database the ticket is printed\n"
    "                        for, and the printer drawn (its paper, its power-on code table,\n"
    "                        the double-byte mode its FS . cancels); default: TM-T20II\n"
    "  --list-profiles       print the profiles' names\n"
    "  --code-table N        ESC t number of the printer's power-on code table; default 3 (PC860)\n"
    "  --font FILE           monospaced font file; default: DejaVu Sans Mono through fontconfig\n"
    "  --list                print the decoded commands of the stream\n"
    "  -h, --help            this text\n";

// Filled by parse_options and used up by run. An empty save_bin or from_bin means the option was
// not given, and an input of "-" is standard input.
struct Options {
    std::string layout = "default";
    std::string output = "receipt.png";
    std::string input = "-";
    std::string save_bin;
    std::string from_bin;
    std::string profile{agent::escpos::DEFAULT_PRINTER_PROFILE};
    bool list = false;
    bool calibration = false;
    // -1 means not given, so the profile's own table stays. A plain 0 could not say that, because
    // 0 is a table number too.
    int code_table = -1;
    // Parsing sets just font_file here; run rebuilds the other fields from the printer profile.
    agent::receipt::RenderOptions render;
};

// Marks mistakes in the command line or in its input. main answers them with exit code 2 and a
// pointer to --help, and other exceptions with 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns the whole input as raw bytes. Both the ticket and --from-bin come through here, so "-"
// means standard input for either.
std::string read_all(const std::string& path) {
    if (path == "-") {
        return std::string(std::istreambuf_iterator<char>(std::cin), {});
    }
    // Binary mode matters for captures: text mode on Windows would change CR LF pairs inside the
    // stream.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw UsageError("cannot read " + path);
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int parse_int(const std::string& text, const std::string& option) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        // stoi stops at the first character that is no digit, so "12ab" gives 12 with used at 2 of
        // 4 characters and is refused. Empty or overflowing text makes stoi throw, and ends at the
        // same UsageError below.
        if (used == text.size()) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw UsageError(option + " takes a number, not '" + text + "'");
}

// Reads the arguments once from left to right, a repeated option replacing its earlier value.
// --help and --list-profiles act as soon as they are met and end the program, so arguments after
// them are not checked.
Options parse_options(const std::vector<std::string>& args) {
    Options o;
    // Kept apart from o.input, whose default "-" looks the same as a "-" given by the user.
    bool have_input = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves the loop's own index past it, so the value is not read
        // again as an option or a ticket. The reference a stays on the option, which is why
        // messages can still name it after the move.
        const auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) {
                throw UsageError(a + " needs a value");
            }
            return args[++i];
        };
        if (a == "-h" || a == "--help") {
            std::cout << USAGE;
            std::exit(0);
        } else if (a == "-l" || a == "--layout") {
            o.layout = value();
            // The short name is replaced before the check, so the rest of the program meets just
            // the two full layout names.
            if (o.layout == "classic") {
                o.layout = CLASSIC_MODEL;
            }
            if (o.layout != "default" && o.layout != CLASSIC_MODEL) {
                throw UsageError("unknown layout '" + o.layout + "': default or thermal_classic");
            }
        } else if (a == "-o" || a == "--output") {
            o.output = value();
        } else if (a == "--save-bin") {
            o.save_bin = value();
        } else if (a == "--from-bin") {
            o.from_bin = value();
        } else if (a == "--code-table") {
            o.code_table = parse_int(value(), a);
        } else if (a == "-p" || a == "--profile") {
            o.profile = value();
        } else if (a == "--list-profiles") {
            const auto db = agent::escpos::CapabilityDatabase::load();
            for (const auto& p : db.profiles()) {
                std::cout << p.id << '\n';
            }
            std::exit(0);
        } else if (a == "--font") {
            o.render.font_file = value();
        } else if (a == "--calibration") {
            o.calibration = true;
        } else if (a == "--list") {
            o.list = true;
        } else if (a != "-" && a.starts_with("-")) {
            // A lone "-" does not end up here; it goes on to the branches below as the name of
            // standard input.
            throw UsageError("unknown option " + a);
        } else if (have_input) {
            throw UsageError("one ticket at a time");
        } else {
            o.input = a;
            have_input = true;
        }
    }
    // Checked after the loop so that the order of the two arguments makes no difference.
    if (have_input && !o.from_bin.empty()) {
        throw UsageError("--from-bin takes the place of the ticket");
    }
    return o;
}

// The ticket data of a file: the object itself, or the "data" of a whole print message.
agent::escpos::TicketData ticket_of(const std::string& text) {
    // ordered_json keeps the keys in the order of the text; plain json would sort them.
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw UsageError(std::string("the ticket is not JSON: ") + e.what());
    }
    // Both keys are required to count as a message: an object with "data" but no "type" is taken
    // as the ticket itself.
    if (doc.is_object() && doc.contains("type") && doc.contains("data")) {
        // The assignment takes its right side by value, so the inner object is copied before the
        // document that holds it is let go.
        doc = doc["data"];
    }
    // Tested after the unwrapping, so a message whose "data" is a list or a string is refused as
    // well.
    if (!doc.is_object()) {
        throw UsageError("the ticket must be a JSON object");
    }
    return doc;
}

// Settles the render options, gets the bytes from one of three sources, then saves, lists and
// draws them. Saving and listing come before the drawing, so their output is there even when the
// drawing throws.
int run(Options o) {
    agent::escpos::PrinterProfile profile;
    try {
        profile = agent::escpos::CapabilityDatabase::load().profile(o.profile);
    } catch (const std::runtime_error& e) {
        throw UsageError(e.what());
    }
    // The assignment below replaces the whole render structure, so the font from the command line
    // is set aside and put back.
    const std::string font = o.render.font_file;
    o.render = agent::receipt::render_options(profile);
    o.render.font_file = font;
    // Applied after the profile's options, so that an explicit --code-table wins over the
    // profile's table.
    if (o.code_table >= 0) {
        o.render.code_table = o.code_table;
    }
    std::string bytes;
    // Calibration comes first: with it, neither a capture nor a ticket is read, even if one was
    // named.
    if (o.calibration) {
        bytes = agent::escpos::calibration_ticket_bytes();
    } else if (!o.from_bin.empty()) {
        bytes = read_all(o.from_bin);
    } else {
        // Catches just invalid_argument, which is not a runtime_error, so a UsageError from
        // read_all or ticket_of passes through with its own message.
        try {
            bytes = agent::receipt::ticket_bytes(ticket_of(read_all(o.input)), o.layout, o.profile);
        } catch (const std::invalid_argument& e) {
            throw UsageError(std::string("the agent would refuse this ticket: ") + e.what());
        }
    }
    if (!o.save_bin.empty()) {
        std::ofstream out(o.save_bin, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A full disk may show only when the buffer is written out; the destructor would flush
        // too, but without reporting the failure.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + o.save_bin);
        }
    }
    if (o.list) {
        agent::escpos::for_each_escpos(bytes, [](const agent::escpos::EscposCommand& c) {
            std::cout << agent::escpos::describe(c) << '\n';
            return true;
        });
    }
    const agent::receipt::Receipt receipt = agent::receipt::render_receipt(bytes, o.render);
    agent::receipt::write_png(receipt.image, agent::receipt::DOTS_PER_INCH, o.output);
    // Skipped commands go to standard error, apart from the command list and the summary on
    // standard output. They do not change the exit code.
    for (const std::string& entry : receipt.skipped) {
        std::cerr << "receipt-preview: skipped " << entry << '\n';
    }
    if (receipt.more_skipped > 0) {
        std::cerr << "receipt-preview: skipped " << receipt.more_skipped << " more commands\n";
    }
    // Dots become centimetres through the resolution: 576 dots at 203 dpi are 576 * 2.54 / 203,
    // about 7.2 cm.
    std::printf("%s: %d x %d dots (%.1f x %.1f cm), %zu bytes, %zu lines, %zu QR codes, %zu cuts\n",
                o.output.c_str(), receipt.image.width, receipt.image.height,
                receipt.image.width * 2.54 / agent::receipt::DOTS_PER_INCH,
                receipt.image.height * 2.54 / agent::receipt::DOTS_PER_INCH, bytes.size(),
                receipt.lines.size(), receipt.qr_codes.size(), receipt.cuts.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_options(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const UsageError& e) {
        std::cerr << "receipt-preview: " << e.what() << "\n(receipt-preview --help for usage)\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "receipt-preview: " << e.what() << '\n';
        return 1;
    }
}
