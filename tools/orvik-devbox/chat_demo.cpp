/*
 * Serves a demo box's chat API from memory, with canned answers in place of a language model.
 * kRoutes maps paths to handlers that check the user, take State::mutex when they touch an account
 * and reply in JSON or as an event stream. plan_answer() picks reasoning, tool calls and text by
 * keyword; answer(), completion() and anthropic_message() turn that Plan into their own event
 * formats, cut into words by pieces(). A thread's answer is stored whole at once, with a schedule
 * from which message_json() works out how much to show at a given moment. Boxes that one ChatDemo
 * is installed on share its State.
 */
#include "chat_demo.hpp"

#include "demo_http.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace orvik::devbox {
namespace {

using orvik::testing::BoxDouble;
using orvik::testing::Chunk;
using orvik::testing::RecordedRequest;
using orvik::testing::Reply;
using namespace std::chrono_literals;
using R = const RecordedRequest&;

// ---- small helpers ----

std::int64_t now_ms() {
    // The wall clock and not a steady one, because these values are printed as dates by iso() and
    // also compared with a message's schedule and finish_ms, which come from the same clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splits the time into whole seconds for strftime and a remainder padded to three digits: 1500
// gives "1970-01-01T00:00:01.500Z". gmtime_r fills a local tm, so handlers on several threads do
// not share the buffer that gmtime would use.
std::string iso(std::int64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, static_cast<int>(ms % 1000));
    return out;
}

// A random UUID of version 4: the high half of byte 6 is forced to 4 and the top two bits of byte
// 8 to binary 10, so 0xAB becomes 0x4B and 0xFF becomes 0xBF. Hyphens before bytes 4, 6, 8 and 10
// give the 8-4-4-4-12 form. The digits are lower case, and upload() relies on that when it
// lower-cases the id from the path.
std::string uuid() {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

// Splits the query at each "&" and decodes names and values. "a=1&b&&a=2" gives a = "2" and b =
// "": a later duplicate overwrites, a name without "=" gets an empty value, and an empty pair is
// skipped.
std::map<std::string, std::string> query_of(const RecordedRequest& r) {
    std::map<std::string, std::string> out;
    std::string q = r.query();
    std::size_t i = 0;
    // After the last pair i becomes size + 1, which ends the loop. After a trailing "&" it equals
    // the size, still a valid start for substr, and the pair is empty.
    while (i <= q.size() && !q.empty()) {
        std::size_t amp = q.find('&', i);
        if (amp == std::string::npos) amp = q.size();
        std::string pair = q.substr(i, amp - i);
        std::size_t eq = pair.find('=');
        if (!pair.empty())
            out[pct_decode(pair.substr(0, eq), true)] = eq == std::string::npos ? "" : pct_decode(pair.substr(eq + 1), true);
        i = amp + 1;
    }
    return out;
}

Reply error(int status, const std::string& text) { return json_reply(status, Json{{"error", {{"message", text}}}}); }

// With exceptions turned off the parser marks bad input as discarded, which becomes nullopt here.
// An empty body is bad input too, while "null" and "[]" parse well, so handlers that need an
// object still test is_object().
std::optional<Json> body_json(const RecordedRequest& r) {
    Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// "word " pieces: each word with the white space after it.
std::vector<std::string> pieces(const std::string& text) {
    // Put together, the pieces are the text again, byte for byte: "a b  c" gives "a ", "b  " and
    // "c". answer() adds up their sizes to know how much text is out, so trimming white space here
    // would put the stored message and its schedule out of step. Text that starts with white space
    // gives a first piece of white space alone.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// dump() without an indent writes one line and escapes line breaks inside strings, so the JSON
// fits a single data line of the event stream.
std::string sse(const std::string& event, const Json& data) { return orvik::testing::sse_event(event, data.dump()); }
std::string sse_data(const Json& data) { return orvik::testing::sse_data(data.dump()); }

// ---- the content ----

struct Model {
    const char* id;
    const char* owner;
    std::vector<const char*> inputs;
    const char* description;
};

// The order matters: kModels[0] is the model named in replies to requests that give none. A model
// id from a request is sent back as it came, without being looked up here.
const std::vector<Model> kModels = {
    {"dizadado/orvik-large", "orvik", {"text", "image", "file"}, "The box's largest model: careful answers, reasoning."},
    {"dizadado/orvik-swift", "orvik", {"text"}, "Quick answers for everyday questions."},
    {"dizadado/orvik-coder", "orvik", {"text", "file"}, "Tuned for code and data."},
    {"meridian/atlas-8b-instruct", "meridian", {"text"}, "A compact open model served by the box."},
};

// Sources on hosts of the reserved ".example" domain: believable, distinct names, never real.
const Json kSources = Json::array({
    Json{{"index", 1}, {"title", "Measuring language model latency – Latency Lab"}, {"url", "https://latency-lab.example/llm-latency"}},
    Json{{"index", 2}, {"title", "Tokens per second, explained | Token Notes"}, {"url", "https://www.token-notes.example/tokens-per-second"}},
    Json{{"index", 3}, {"title", "Running models at home · Home Models Journal"}, {"url", "https://home-models.example/journal/at-home"}},
});

// One stored file, its bytes in memory. A plain delete only sets the deleted flag: the entry then
// leaves the list, the quota and the downloads, but stays in the map until a permanent delete
// erases it.
struct Upload {
    std::string id;
    std::string filename;
    std::string mime;
    std::string bytes;
    std::int64_t created_ms = 0;
    std::string source = "upload";
    // Set when the upload form names a thread, or to the answer's thread for an exported file.
    // upload_json() leaves the key out while this is unset.
    std::optional<std::string> thread_id;
    bool deleted = false;
    // The box's text extraction; unset: "ok" for text, skipped for the rest.
    std::optional<std::string> extraction;
};

// Goes by the type's name, ignoring case: "image/svg+xml" counts because of "xml",
// "application/pdf" does not. The result decides the default extraction status, whether an answer
// quotes the file's first line and whether a preview has content.
bool is_text(const std::string& mime) {
    std::string m = lower(mime);
    return m.starts_with("text/") || m.find("json") != std::string::npos || m.find("markdown") != std::string::npos ||
           m.find("csv") != std::string::npos || m.find("xml") != std::string::npos;
}

Json upload_json(const Upload& u) {
    Json j{{"id", u.id},
           {"filename", u.filename},
           {"mime", u.mime},
           {"size_bytes", u.bytes.size()},
           {"created_at", iso(u.created_ms)},
           {"extraction_status", u.extraction.value_or(is_text(u.mime) ? "ok" : "skipped: no text layer in the demo")},
           {"source", u.source}};
    if (u.thread_id) j["thread_id"] = *u.thread_id;
    return j;
}

// ---- the files a new demo account starts with ----

// A one-page PDF that only draws: a whiteboard photographed into a PDF has no text layer.
std::string whiteboard_pdf() {
    // The final line break is part of the string, so drawing.size() is exactly the number of bytes
    // between "stream\n" and "endstream", which is what /Length has to state.
    const std::string drawing =
        "0.15 0.3 0.65 RG 3 w\n"
        "60 600 170 90 re S\n360 600 170 90 re S\n210 400 170 90 re S\n"
        "230 645 m 360 645 l S\n145 600 m 260 490 l S\n445 600 m 330 490 l S\n"
        "0.8 0.2 0.2 RG 2 w\n90 330 m 160 300 l 250 340 l 330 290 l 420 320 l 510 280 l S\n";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>",
        "<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing + "endstream",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    // Each object's offset is noted just before the object is appended, because the
    // cross-reference table finds objects by their byte position. Object numbers are i + 1, and
    // references such as "2 0 R" and "4 0 R" count on this order.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The table has one entry more than there are objects, since entry 0 is the head of the free
    // list. With four objects the header reads "0 5", and /Size in the trailer is 5 as well.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t at : offsets) {
        char line[24];
        // An entry is exactly 20 bytes, hence the ten padded digits and the space before the line
        // break; readers work out an entry's position from that size. With its terminator the line
        // needs 21 of the 24 bytes.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// A short voice-memo stand-in: 16 kHz mono 16-bit PCM, a soft two-note chime that fades out.
std::string chime_wav() {
    // 2.5 seconds at 16000 samples a second: 40000 samples, or 80000 bytes at two bytes each.
    constexpr std::uint32_t rate = 16000, samples = rate * 5 / 2;
    // Appends the low bytes of v, lowest first, as WAV wants them whatever the machine's own byte
    // order: le(wav, 16000, 4) adds 80 3E 00 00.
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string wav = "RIFF";
    // The RIFF size counts what follows this field: 36 bytes of headers and the samples, here
    // 80036 of the file's 80044 bytes.
    le(wav, 36 + samples * 2, 4);
    wav += "WAVEfmt ";
    // The format block in its fixed order: block size 16, type 1 for PCM, one channel, sample
    // rate, bytes per second (32000), bytes per sample (2), bits per sample (16). A new rate or
    // width has to be carried through these fields, and a new width through both sizes too.
    le(wav, 16, 4), le(wav, 1, 2), le(wav, 1, 2), le(wav, rate, 4), le(wav, rate * 2, 4), le(wav, 2, 2), le(wav, 16, 2);
    wav += "data";
    le(wav, samples * 2, 4);
    for (std::uint32_t i = 0; i < samples; ++i) {
        double t = static_cast<double>(i) / rate;
        // The second note begins at 0.6 s, and start lets the fade begin again with it. The
        // loudest possible sample is 0.3 * 32767, about 9830, well inside 16 bits.
        double note = t < 0.6 ? 659.25 : 523.25;
        double start = t < 0.6 ? 0.0 : 0.6;
        double v = 0.3 * std::sin(2 * 3.14159265358979 * note * t) * std::exp(-3.0 * (t - start));
        // Going through int16 to uint16 keeps the bit pattern of a negative sample, so le() writes
        // it in two's complement.
        le(wav, static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)), 2);
    }
    return wav;
}

const char kChecklist[] = R"(# Box set-up checklist

- [x] Unpack the box and connect it to the router with the network cable
- [x] Pair the desktop app and trust the box's certificate
- [x] Create accounts for Ann and Ben
- [ ] Turn on two-factor sign-in for every account
- [ ] Connect the calendar tools for the family planner
- [ ] Schedule the nightly backup to the NAS (02:00)

## Notes

The box answers at `https://orvik-demo.local`. Keep the recovery codes in the drawer with the
passports, not on the desktop. The larger model is slower but better for long documents; the
swift one is fine for quick questions.
)";

const char kBudget[] =
    "month,groceries,energy,transport,internet,savings\n"
    "2026-07,412.80,96.40,120.00,39.90,350.00\n"
    "2026-08,398.15,88.10,134.50,39.90,350.00\n"
    "2026-09,425.60,91.75,118.00,39.90,400.00\n"
    "2026-10,441.30,104.20,126.40,39.90,400.00\n"
    "2026-11,433.95,121.65,131.10,39.90,400.00\n";

// Makes new ids on each call, so every account gets copies of its own. list_uploads() sorts by age
// with the newest first and so shows these files in the reverse of the order below: memo,
// whiteboard, budget, checklist.
std::vector<Upload> sample_uploads(std::int64_t now) {
    constexpr std::int64_t day = 24LL * 3600 * 1000;
    auto file = [&](std::string name, std::string mime, std::string bytes, std::int64_t days_ago,
                    std::optional<std::string> extraction = std::nullopt) {
        Upload u;
        u.id = uuid();
        u.filename = std::move(name);
        u.mime = std::move(mime);
        u.bytes = std::move(bytes);
        // Each file is 37 minutes older than its whole days: 9 days back from 12:00 UTC is 11:23
        // UTC on that day.
        u.created_ms = now - days_ago * day - 37 * 60 * 1000;
        u.extraction = std::move(extraction);
        return u;
    };
    return {
        file("box-setup-checklist.md", "text/markdown", kChecklist, 9),
        file("household-budget-2026.csv", "text/csv", kBudget, 6),
        file("whiteboard-holiday-plan.pdf", "application/pdf", whiteboard_pdf(), 3, "failed: no text layer"),
        file("voice-memo-groceries.wav", "audio/wav", chime_wav(), 1, "skipped: audio is not transcribed"),
    };
}

// A made-up tool use shown with an answer. The duration is in seconds and becomes a real pause in
// the stream unless the pace is zero; the offset is sent as content_offset, and 0 puts the call
// before the first word.
struct ToolCall {
    std::string call_id;
    std::string name;
    std::string detail;
    double duration = 0;
    Json sources;  // null or an array
    std::size_t offset = 0;
};

// The question's first sentence, for titles, searches and answers.
std::string first_sentence(const std::string& question) {
    // Skips leading white space and cuts before the first "?", ".", "!" or line break: "How fast
    // is it? Tell me." gives "How fast is it". A question that is blank or begins with one of
    // these marks gives an empty string, for which plan_answer() and title_of() have words of
    // their own.
    std::size_t b = question.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = question.find_first_of("?.!\n", b);
    std::string s = question.substr(b, e == std::string::npos ? std::string::npos : e - b);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // The cut falls on the last space up to byte 120, so that no word is split; a text without
    // such a space is cut at 120 itself. title_of() takes the added "…" off again.
    if (s.size() > 120) {
        std::size_t cut = s.rfind(' ', 120);
        s = s.substr(0, cut == std::string::npos || cut == 0 ? 120 : cut) + "…";
    }
    return s;
}

// Makes a thread name of at most 48 bytes from the question's first sentence: "what is the rate?
// thanks" gives "What is the rate". The shortening happens only above that length, so a short
// title keeps a joining word at its end.
std::string title_of(const std::string& question) {
    std::string t = first_sentence(question);
    if (t.empty()) return "New conversation";
    // The sign takes three bytes in UTF-8, so its length is asked for and not written as 1.
    if (t.ends_with("…")) t.resize(t.size() - std::string("…").size());
    if (t.size() > 48) {
        // Searching back from index 48 and not 47 keeps a word that ends exactly at the limit,
        // since the space behind it is found at 48.
        std::size_t cut = t.rfind(' ', 48);
        t = t.substr(0, cut == std::string::npos || cut == 0 ? 48 : cut);
        // A title cut short does not end on a little joining word ("… flows and").
        for (;;) {
            // With no space left there is one word left, and it stays even if it is a joining
            // word, so this loop cannot empty the title.
            std::size_t space = t.rfind(' ');
            if (space == std::string::npos) break;
            std::string last = lower(t.substr(space + 1));
            bool joining = false;
            for (const char* w : {"a", "an", "and", "as", "at", "by", "for", "from", "in", "into", "of", "on", "or", "the",
                                  "to", "with"})
                joining = joining || last == w;
            if (!joining) break;
            t.resize(space);
        }
    }
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
}

// What plan_answer() decides before anything is sent. The exported file is set when the answer
// offers one; answer() then puts it among the account's uploads.
struct Plan {
    std::string reasoning;
    std::vector<ToolCall> tools;
    std::string answer;
    std::optional<Upload> exported;
};

// What the demo box can talk about: how answers on the box come about (the figures, with a table,
// a formula, code and, when asked, a diagram or a file), a story, and anything else, for which it
// says plainly that it is a demo.
enum class Topic { Figures, Story, Other };

// Expects lower-case text and matches parts of words, so "faster" counts as "fast". The figures
// words are tried first: "a story about a tram" is a Story, but "a story about the box" is Figures
// because of "box". The words that make plan_answer() add a diagram or a file have to be in this
// list as well, or the question gets another topic and no such extra.
Topic topic_of(const std::string& q) {
    for (const char* word : {"fast", "speed", "figure", "time", "token", "answer", "box", "model", "latency", "rate",
                             "csv", "export", "spreadsheet", "diagram", "flow"})
        if (q.find(word) != std::string::npos) return Topic::Figures;
    if (q.find("story") != std::string::npos) return Topic::Story;
    return Topic::Other;
}

constexpr const char* kStory =
    "The tram woke before the city did. It rolled out of the depot with its windows still fogged, past the bakery "
    "where the first trays were going into the ovens and the night porter was locking the hotel doors behind the "
    "last guest.\n\n"
    "At the third stop an old man got on with a bag of oranges. He sat where he always sat, by the window on the "
    "left, and peeled one slowly while the tram climbed the hill. The driver knew him by his orange peel: a single "
    "long spiral, never broken.\n\n"
    "At the top of the hill the sun came over the river all at once, and for a moment every window of the tram was "
    "gold. The old man held the spiral of peel up against the light, smiled, and got off at the market, as he had "
    "every morning for forty years.\n\n"
    "The tram rang its bell twice, which it was not supposed to do, and went on down the hill.";

// Builds the whole answer at once from the question's keywords. topic keeps the user's own
// spelling for quoting, while q is the lower-case copy for matching. The text grows in order:
// opening line, attached files, then the story, the demo notice or the figures. The first two of
// these return early, so what follows them belongs to the figures alone.
Plan plan_answer(const std::string& question, bool reasoning, bool search, const std::vector<const Upload*>& attached) {
    Plan p;
    std::string q = lower(question);
    std::string topic = first_sentence(question);
    if (topic.empty()) topic = "your question";
    Topic kind = topic_of(q);
    bool figures = kind == Topic::Figures;
    bool diagram = figures && (q.find("diagram") != std::string::npos || q.find("flow") != std::string::npos);
    bool export_file = figures && (q.find("csv") != std::string::npos || q.find("export") != std::string::npos ||
                                   q.find("spreadsheet") != std::string::npos);
    // Without this the reasoning stays empty, and then pieces() yields no reasoning events and
    // message_json() reports null. The conditionals are wrapped in std::string because "+" cannot
    // join two plain string literals.
    if (reasoning)
        p.reasoning = "The question: “" + topic + "”. " +
                      std::string(figures ? "A short overview works best: a table with the main figures, the formula for how "
                                            "long an answer takes, and a few lines of code to compute it. "
                                  : kind == Topic::Story ? "A short story, calm and concrete, with one small surprise at the end. "
                                                         : "This is outside what the demo box knows; say so plainly and suggest what it can show. ") +
                      std::string(search && figures ? "The search results give measured figures I can cite. " : "") +
                      std::string(attached.empty() ? "" : "The attached file should be read first. ") +
                      "Keep it brief and offer to go deeper.";
    // File reads come before the search, and the streams keep that order. The first eight
    // characters of a UUID hold no hyphen, so a call id looks like "call_1a2b3c4d".
    for (const Upload* u : attached)
        p.tools.push_back(ToolCall{"call_" + uuid().substr(0, 8), "read_file", u->filename, 0.4, nullptr, 0});
    // The question's first sentence serves as the search text. Sources go with the figures alone,
    // the one answer that cites them; other topics get null, and the streams then leave the key
    // out.
    if (search)
        p.tools.push_back(ToolCall{"call_" + uuid().substr(0, 8), "search_web", topic, 1.2, figures ? kSources : Json(nullptr), 0});

    std::string& a = p.answer;
    a = "You asked: *" + topic + "*." +
        std::string(figures ? " Here is a short overview." : kind == Topic::Story ? " Here is a short story." : "") + "\n\n";
    for (const Upload* u : attached) {
        a += "I read *" + u->filename + "* (" + std::to_string(u->bytes.size()) + " bytes)";
        // Quotes the first line of a text file, or all of it when it has no line break, up to 80
        // bytes. The type decides, so a PDF is described by name and size only.
        if (is_text(u->mime) && !u->bytes.empty()) {
            std::string first = u->bytes.substr(0, u->bytes.find('\n'));
            if (first.size() > 80) first = first.substr(0, 80) + "…";
            a += "; it begins with “" + first + "”";
        }
        a += ".\n\n";
    }
    if (kind == Topic::Story) {
        a += std::string(kStory) + "\n\nWould you like another one?";
        return p;
    }
    if (kind == Topic::Other) {
        a += "This is the demo box: there is no language model behind it, so it cannot really answer that. Ask it how "
             "fast answers are on the box, for a diagram of how a question travels, to export the figures as CSV, or "
             "for a short story, to see tables, formulas, code, diagrams and files in an answer.\n\n"
             "Would you like to try one of those?";
        return p;
    }
    if (diagram) {
        a += "### How a question travels\n\n"
             "```mermaid\nflowchart LR\n  You[You] -->|question| App[Orvik]\n  App -->|HTTPS| Box[Dizad Ado]\n"
             "  Box -->|streamed answer| App\n  App -->|Markdown| You\n```\n\n";
    }
    a += "### Key figures\n\n"
         "| Aspect | What it means | Typical value |\n"
         "|---|---|---|\n"
         "| First token | Time until the answer starts | 120–300 ms |\n"
         "| Throughput | Tokens per second on the box | 40–60 |\n"
         "| Context | The longest prompt a model reads | 32k tokens |\n\n"
         "The time for a whole answer of $n$ tokens at $r$ tokens per second is about\n\n"
         "$$\nt \\approx t_0 + \\frac{n}{r}\n$$\n\n"
         "so 600 tokens at 50 tokens per second take about 12 seconds after the first one.";
    // The numbers refer to the index values in kSources, which the search call above carries;
    // renumbering the sources means changing them here too.
    if (search) a += " Measurements on similar hardware agree [1], and the rate barely depends on the prompt's length [2].";
    a += "\n\n```python\ndef answer_time(tokens: int, rate: float, first: float = 0.2) -> float:\n"
         "    \"\"\"Seconds until an answer of `tokens` tokens is complete.\"\"\"\n"
         "    return first + tokens / rate\n\n"
         "print(f\"{answer_time(600, 50):.1f} s\")  # 12.2 s\n```\n\n";
    if (export_file) {
        Upload u;
        u.id = uuid();
        u.filename = "answer-times.csv";
        u.mime = "text/csv";
        u.source = "export";
        u.created_ms = now_ms();
        // The rows follow the code sample above, first + tokens / rate with first = 0.2: 200 / 50
        // + 0.2 = 4.2, 600 / 50 + 0.2 = 12.2 and 1200 / 40 + 0.2 = 30.2.
        u.bytes = "tokens,rate,seconds\n200,50,4.2\n600,50,12.2\n1200,40,30.2\n";
        // The path has to match the one kRoutes gives to upload(). The link is written before u is
        // moved into the plan, after which its strings can no longer be relied on.
        a += "I put the figures into a file for you: [" + u.filename + "](/v1/chat/uploads/" + u.id + ").\n\n";
        p.exported = std::move(u);
    }
    a += "Would you like the figures for a particular model?";
    return p;
}

// ---- threads and messages ----

struct Message {
    std::string id;
    // Rises by one per message within a thread and is what a rewind compares with. Numbers removed
    // by a rewind are given out again.
    std::int64_t index = 0;
    std::string role;
    std::string content;
    std::string reasoning;
    std::optional<std::string> model_id;
    std::vector<std::string> attachment_ids;
    std::vector<ToolCall> tools;
    std::int64_t created_ms = 0;
    // The message counts as streaming while the clock is before this time. It stays 0 for a user's
    // message, which is therefore complete from the start.
    std::int64_t finish_ms = 0;
    // Filled for answers. Neither times nor lengths ever go down, so the last entry that is due
    // gives the length visible at that moment.
    std::vector<std::pair<std::int64_t, std::size_t>> schedule;  // (time, content length from then)
};

struct Thread {
    std::string id;
    std::optional<std::string> name;
    bool pinned = false;
    std::vector<std::string> tags;
    std::int64_t created_ms = 0;
    // Decides the place in the thread list. A new message, a PUT and a rewind set it; a generated
    // title does not.
    std::int64_t updated_ms = 0;
    std::vector<Message> messages;
};

// std::map leaves its elements in place when others are added or erased, and the handlers count on
// it: they hold references and pointers to accounts, threads and uploads across further calls to
// account().
struct Account {
    std::map<std::string, Thread> threads;
    std::map<std::string, Upload> uploads;
};

Json thread_json(const std::string& user, const Thread& t) {
    return Json{{"id", t.id},
                {"user_id", user},
                {"organization_id", nullptr},
                {"name", t.name ? Json(*t.name) : Json(nullptr)},
                {"summary", nullptr},
                {"tags", t.tags},
                {"metadata", Json::object()},
                {"space_id", nullptr},
                {"summary_updated_at", nullptr},
                {"created_at", iso(t.created_ms)},
                {"updated_at", iso(t.updated_ms)},
                {"pinned", t.pinned}};
}

// Shows a message as it stands at the given time. With schedule entries (1000, 4) and (1030, 9)
// and a later finish_ms, a time of 1010 shows 4 bytes and 990 shows none; from finish_ms on, the
// whole text is given without a look at the schedule.
Json message_json(const std::string& thread_id, const Message& m, std::int64_t now) {
    bool streaming = now < m.finish_ms;
    std::size_t shown = m.content.size();
    if (streaming) {
        shown = 0;
        for (const auto& [at, len] : m.schedule)
            if (at <= now) shown = len;
    }
    Json tools = Json::array();
    for (const auto& t : m.tools)
        tools.push_back(Json{{"call_id", t.call_id},
                             {"name", t.name},
                             {"duration_seconds", t.duration},
                             {"blocked", false},
                             {"sources", t.sources},
                             {"detail", t.detail},
                             {"content_offset", t.offset}});
    return Json{{"id", m.id},
                {"thread_id", thread_id},
                {"index", m.index},
                {"role", m.role},
                {"content", m.content.substr(0, shown)},
                {"reasoning_content", m.reasoning.empty() ? Json(nullptr) : Json(m.reasoning)},
                {"model_id", m.model_id ? Json(*m.model_id) : Json(nullptr)},
                {"is_streaming", streaming},
                {"streaming_status", streaming ? Json("streaming") : Json(nullptr)},
                {"feedback", nullptr},
                {"attachment_ids", m.attachment_ids},
                {"tool_activity", tools},
                {"created_at", iso(m.created_ms)}};
}

// The tests come before the access because operator[] on a const Json must not be used with a
// missing key. A value of another type, such as a number or null, counts as missing.
std::optional<std::string> text_of(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
}

// Only a JSON true counts: a missing key, null, 1 and the string "true" all give false.
bool flag(const Json& j, const char* key) { return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }

// ---- multipart ----

struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string data;
};

// Finds the key whatever its case and returns the value as written, without its quotes. The match
// has to stand at the start or after a space or ";", so a search for "name" in form-data;
// filename="a.txt"; name="file" passes over the end of "filename" and returns "file". Positions
// found in l are used in header, which relies on lower() keeping the length.
std::optional<std::string> param(const std::string& header, const std::string& key) {
    std::string l = lower(header);
    std::size_t at = 0;
    while ((at = l.find(key + "=", at)) != std::string::npos) {
        if (at == 0 || l[at - 1] == ' ' || l[at - 1] == ';') {
            std::size_t v = at + key.size() + 1;
            if (v < header.size() && header[v] == '"') {
                std::size_t end = header.find('"', v + 1);
                return header.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
            }
            std::size_t end = header.find(';', v);
            return header.substr(v, end == std::string::npos ? std::string::npos : end - v);
        }
        at += key.size();
    }
    return std::nullopt;
}

// Walks from delimiter to delimiter, with at standing on one at the top of each round. A part is
// kept only when its headers, its data and the delimiter behind it are all there. At the closing
// "--" or at malformed input the loop stops, and the parts read so far are returned.
std::vector<Part> parse_multipart(const std::string& body, const std::string& boundary) {
    std::vector<Part> parts;
    const std::string delim = "--" + boundary;
    std::size_t at = body.find(delim);
    while (at != std::string::npos) {
        at += delim.size();
        if (body.compare(at, 2, "--") == 0) break;
        if (body.compare(at, 2, "\r\n") != 0) break;
        at += 2;
        std::size_t head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        std::string head = body.substr(at, head_end - at);
        // The line break before a delimiter belongs to the delimiter, so the data keeps its own
        // last line break and gains none. The search starts right where the data does, which lets
        // an empty part match at once.
        std::size_t next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string::npos) break;
        Part p;
        p.data = body.substr(head_end + 4, next - head_end - 4);
        std::size_t line_start = 0;
        while (line_start < head.size()) {
            std::size_t line_end = head.find("\r\n", line_start);
            if (line_end == std::string::npos) line_end = head.size();
            std::string line = head.substr(line_start, line_end - line_start);
            std::string l = lower(line);
            if (l.starts_with("content-disposition:")) {
                p.name = param(line, "name").value_or("");
                // The extended form wins over the plain one, as it can carry names outside ASCII:
                // filename*=UTF-8''a%20b.txt gives "a b.txt" once the charset and language before
                // the two quotes are dropped and the rest is decoded.
                if (auto ext = param(line, "filename*")) {
                    std::string v = *ext;
                    std::size_t q = v.find("''");
                    p.filename = pct_decode(q == std::string::npos ? v : v.substr(q + 2), false);
                } else {
                    p.filename = param(line, "filename");
                }
            } else if (l.starts_with("content-type:")) {
                std::string v = line.substr(13);
                while (!v.empty() && v.front() == ' ') v.erase(v.begin());
                p.content_type = v;
            }
            line_start = line_end + 2;
        }
        parts.push_back(std::move(p));
        at = next + 2;
    }
    return parts;
}

}  // namespace

// The data behind the routes. The mutex guards accounts and what is reached through it, and it is
// not recursive: account(), used() and answer() expect the caller to hold it, while cut_answer()
// takes it and must be called without it. The options are set by the constructor and read without
// the lock.
struct ChatDemo::State {
    std::mutex mutex;
    ChatDemoOptions options;
    std::map<std::string, Account> accounts;

    // With no user_of set, nobody is signed in, and handlers that need a user answer 401.
    std::optional<std::string> user(R r) { return options.user_of ? options.user_of(r) : std::nullopt; }
    std::optional<std::string> api_user(R r) { return options.api_user_of ? options.api_user_of(r) : user(r); }

    // A user's data, made on first use (with the sample files when the options ask for them).
    Account& account(const std::string& user) {
        // try_emplace tells whether the entry is new, so the sample files are added once and those
        // a user deletes do not come back with the next request.
        auto [it, fresh] = accounts.try_emplace(user);
        if (fresh && options.sample_files)
            for (auto& u : sample_uploads(now_ms())) it->second.uploads[u.id] = std::move(u);
        return it->second;
    }

    // Deleted files are left out, so a plain delete frees quota at once while the entry still
    // exists.
    std::uint64_t used(const Account& a) const {
        std::uint64_t n = 0;
        for (const auto& [id, u] : a.uploads)
            if (!u.deleted) n += u.bytes.size();
        return n;
    }

    // The client of an answer went away at `now`: the answer ends with what was generated by
    // then, as a box stops generating for a client that is gone.
    void cut_answer(const std::string& user, const std::string& thread_id, const std::string& message_id,
                    std::int64_t now) {
        // This runs after the handler has returned and finds everything again by id, because the
        // thread may have been deleted or the message rewound since; then there is nothing to cut.
        std::lock_guard lk(mutex);
        auto t = account(user).threads.find(thread_id);
        if (t == account(user).threads.end()) return;
        for (auto& m : t->second.messages) {
            // A finished answer keeps its full text, since a client may also close the connection
            // after the last event.
            if (m.id != message_id || now >= m.finish_ms) continue;
            std::size_t shown = 0;
            for (const auto& [at, len] : m.schedule)
                if (at <= now) shown = len;
            m.content.resize(shown);
            // An empty schedule and a finish_ms of now make message_json() treat the shortened
            // text as complete.
            m.schedule.clear();
            m.finish_ms = now;
        }
    }

    // The streamed answer to a message: the SSE pieces, and the stored messages updated.
    std::vector<Chunk> answer(const std::string& user, Thread& t, const Json& body) {
        // The caller holds the mutex, and t belongs to this user's account. Nothing is sent from
        // here: the chunks carry their delays, and both messages are stored before the reply goes
        // out.
        Account& acc = account(user);
        std::string question = text_of(body, "content").value_or("");
        std::vector<std::string> attach;
        std::vector<const Upload*> attached;
        if (body.contains("attachment_ids") && body["attachment_ids"].is_array())
            for (const auto& id : body["attachment_ids"])
                if (id.is_string()) {
                    // An id that matches no upload stays in the message's attachment_ids but adds
                    // nothing to the answer.
                    attach.push_back(id.get<std::string>());
                    auto it = acc.uploads.find(id.get<std::string>());
                    if (it != acc.uploads.end()) attached.push_back(&it->second);
                }
        std::optional<std::string> model = text_of(body, "model_id");
        Plan plan = plan_answer(question, flag(body, "enable_reasoning"), flag(body, "enable_search"), attached);
        std::int64_t start = now_ms();
        // Continues from the last message left: after messages 0 to 3 are rewound to 2, the last
        // is 1, the new question gets 2 and its answer 3.
        std::int64_t next_index = t.messages.empty() ? 0 : t.messages.back().index + 1;

        Message user_msg;
        user_msg.id = uuid();
        user_msg.index = next_index;
        user_msg.role = "user";
        user_msg.content = question;
        user_msg.attachment_ids = attach;
        user_msg.created_ms = start;
        t.messages.push_back(user_msg);

        Message m;
        m.id = uuid();
        m.index = next_index + 1;
        m.role = "assistant";
        m.model_id = model.value_or(kModels[0].id);
        m.content = plan.answer;
        m.reasoning = plan.reasoning;
        m.tools = plan.tools;
        m.created_ms = start;

        const auto pace = options.word_pace;
        std::vector<Chunk> chunks;
        std::int64_t at = 0;  // ms since start
        // Pieces go through here so that at stays the sum of the delays, and the schedule built
        // from it matches the times at which the pieces are due. With a pace of 30 ms, four pieces
        // of reasoning take 40 ms, and the first word of an answer without tools is due at 70 ms.
        auto push = [&](std::chrono::milliseconds delay, std::string data) {
            at += delay.count();
            chunks.push_back(Chunk{delay, std::move(data)});
        };
        push(0ms, sse("start", Json{{"message_id", m.id}}));
        for (const auto& w : pieces(plan.reasoning))
            push(pace / 3, sse("reasoning", Json{{"message_id", m.id}, {"reasoning_content", w}}));
        for (const auto& tool : plan.tools) {
            push(pace, sse("tool_start", Json{{"content_offset", 0}, {"detail", tool.detail}, {"message_id", m.id},
                                               {"tool_call_id", tool.call_id}, {"tool_name", tool.name}}));
            Json end{{"detail", tool.detail}, {"duration_seconds", tool.duration}, {"message_id", m.id}};
            if (tool.sources.is_array()) end["sources"] = tool.sources;
            end["tool_call_id"] = tool.call_id;
            // The pause is the tool's own duration, so 1.2 seconds gives 1200 ms. A pace of zero
            // means a stream without waits, and this one is dropped as well.
            push(pace.count() ? std::chrono::milliseconds(static_cast<long>(tool.duration * 1000)) : 0ms,
                 sse("tool_end", end));
        }
        std::size_t len = 0;
        for (const auto& w : pieces(plan.answer)) {
            push(pace, sse("stream", Json{{"content", w}, {"message_id", m.id}}));
            // Recorded after push() has added the delay, so a word becomes visible to a poller
            // when it is due in the stream. After the last word len equals the size of the whole
            // text.
            len += w.size();
            m.schedule.emplace_back(start + at, len);
        }
        push(pace, sse("end", Json{{"message_id", m.id}}));
        push(0ms, sse("done", Json::object()));
        // Includes the pause before the "end" event, so the message still counts as streaming
        // between its last word and that event.
        m.finish_ms = start + at;
        // The answer has to be the last message: thread() takes the id of the last one for its cut
        // callback.
        t.messages.push_back(std::move(m));
        t.updated_ms = start;
        if (plan.exported) {
            // Ties the file to this thread; stored under its id, it is found by the link in the
            // answer.
            plan.exported->thread_id = t.id;
            acc.uploads[plan.exported->id] = *plan.exported;
        }
        return chunks;
    }

    // A completion request: streamed chunks, or one reply.
    Reply completion(R r, const Json& body) {
        // Touches no account and keeps no history: the question is the last user message in the
        // request, and the model name is sent back as given.
        std::string model = text_of(body, "model").value_or(kModels[0].id);
        std::string question, system;
        if (body.contains("messages") && body["messages"].is_array())
            for (const auto& m : body["messages"]) {
                auto role = text_of(m, "role");
                auto content = text_of(m, "content");
                if (!role || !content) continue;
                if (*role == "user") question = *content;
                if (*role == "system") system = *content;
            }
        // Reasoning is on unless the request speaks of it; once enable_thinking is present, only
        // true keeps it on.
        bool thinking = true;
        if (body.contains("chat_template_kwargs") && body["chat_template_kwargs"].is_object() &&
            body["chat_template_kwargs"].contains("enable_thinking"))
            thinking = flag(body["chat_template_kwargs"], "enable_thinking");
        bool search = r.header("X-Orvik-Search") == std::optional<std::string>("1");
        std::string id = "chatcmpl-" + uuid().substr(0, 12);
        std::int64_t created = now_ms() / 1000;
        // A system prompt that contains "title" marks a request for a conversation name. It gets
        // title_of() of the question as one JSON reply, before the stream flag is looked at.
        if (lower(system).find("title") != std::string::npos) {
            return json_reply(200, Json{{"id", id}, {"object", "chat.completion"}, {"created", created}, {"model", model},
                                        {"choices", Json::array({Json{{"index", 0},
                                                                      {"message", {{"role", "assistant"}, {"content", title_of(question)}}},
                                                                      {"finish_reason", "stop"}}})},
                                        {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 6}, {"total_tokens", 46}}}});
        }
        Plan plan = plan_answer(question, thinking, search, {});
        if (!flag(body, "stream")) {
            Json message{{"role", "assistant"}, {"content", plan.answer}};
            if (!plan.reasoning.empty()) message["reasoning_content"] = plan.reasoning;
            // The usage figures are fixed numbers that add up (52 + 310 = 362), not counts of this
            // text.
            return json_reply(200, Json{{"id", id}, {"object", "chat.completion"}, {"created", created}, {"model", model},
                                        {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                                        {"usage", {{"prompt_tokens", 52}, {"completion_tokens", 310}, {"total_tokens", 362}}}});
        }
        const auto pace = options.word_pace;
        // The chunks repeat one id, time and model, by which a client knows that they belong
        // together. finish stays null until the closing chunk, which has an empty delta and
        // "stop".
        auto chunk = [&](const Json& delta, const Json& finish = nullptr) {
            return sse_data(Json{{"id", id}, {"object", "chat.completion.chunk"}, {"created", created}, {"model", model},
                                 {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
        };
        std::vector<Chunk> chunks;
        chunks.push_back({0ms, chunk(Json{{"role", "assistant"}})});
        for (const auto& w : pieces(plan.reasoning)) chunks.push_back({pace / 3, chunk(Json{{"reasoning_content", w}})});
        for (const auto& tool : plan.tools) {
            // Tool progress travels in objects of its own under "orvik_tool", without choices,
            // between the reasoning chunks and the answer chunks.
            chunks.push_back({pace, sse_data(Json{{"orvik_tool", {{"event", "start"}, {"call_id", tool.call_id},
                                                                  {"name", tool.name}, {"detail", tool.detail}}}})});
            Json end{{"event", "end"}, {"call_id", tool.call_id}, {"duration_seconds", tool.duration}, {"detail", tool.detail}};
            if (tool.sources.is_array()) end["sources"] = tool.sources;
            chunks.push_back({pace.count() ? std::chrono::milliseconds(static_cast<long>(tool.duration * 1000)) : 0ms,
                              sse_data(Json{{"orvik_tool", end}})});
        }
        for (const auto& w : pieces(plan.answer)) chunks.push_back({pace, chunk(Json{{"content", w}})});
        chunks.push_back({pace, chunk(Json::object(), "stop")});
        // The closing mark is the bare text [DONE] and not JSON, so it does not go through
        // sse_data().
        chunks.push_back({0ms, "data: [DONE]\n\n"});
        return Reply::sse(std::move(chunks));
    }

    // A request to the messages endpoint (the form the Anthropic SDK sends): the same answers
    // as a completion, as one message or as its stream of events.
    Reply anthropic_message(const Json& body) {
        std::string model = text_of(body, "model").value_or(kModels[0].id);
        std::string question;
        if (body.contains("messages") && body["messages"].is_array())
            for (const auto& m : body["messages"]) {
                // Each user message with usable content replaces the question, so the last one
                // counts. The content is a string or a list of blocks; text blocks are joined and
                // other kinds are passed over.
                if (text_of(m, "role") != std::optional<std::string>("user")) continue;
                if (auto content = text_of(m, "content")) {
                    question = *content;
                } else if (m.contains("content") && m["content"].is_array()) {
                    // Without this the blocks would be added to the text of an earlier user
                    // message.
                    question.clear();
                    for (const auto& block : m["content"])
                        if (text_of(block, "type") == std::optional<std::string>("text"))
                            question += text_of(block, "text").value_or("");
                }
            }
        if (question.empty()) return anthropic_error(400, "invalid_request_error", "messages: a user message is required");
        Plan plan = plan_answer(question, false, false, {});
        std::string id = "msg_" + uuid().substr(0, 24);
        // Pieces stand in for tokens. "How fast is it?" has 4, and the fixed 8 on top makes 12
        // input tokens.
        std::int64_t out_tokens = static_cast<std::int64_t>(pieces(plan.answer).size());
        std::int64_t in_tokens = static_cast<std::int64_t>(pieces(question).size()) + 8;
        if (!flag(body, "stream")) {
            return json_reply(200, Json{{"id", id},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", model},
                                        {"content", Json::array({Json{{"type", "text"}, {"text", plan.answer}}})},
                                        {"stop_reason", "end_turn"},
                                        {"stop_sequence", nullptr},
                                        {"usage", {{"input_tokens", in_tokens}, {"output_tokens", out_tokens}}}});
        }
        const auto pace = options.word_pace;
        std::vector<Chunk> chunks;
        Json start{{"id", id},           {"type", "message"},        {"role", "assistant"},
                   {"model", model},     {"content", Json::array()}, {"stop_reason", nullptr},
                   {"stop_sequence", nullptr}, {"usage", {{"input_tokens", in_tokens}, {"output_tokens", 1}}}};
        // The order is part of the format: the message opens, one text block opens, fills and
        // closes, message_delta brings the stop reason and the final token count, and message_stop
        // ends the stream. Until then the start object shows empty content, a null stop reason and
        // an output count of 1.
        chunks.push_back({0ms, sse("message_start", Json{{"type", "message_start"}, {"message", start}})});
        chunks.push_back({0ms, sse("content_block_start", Json{{"type", "content_block_start"}, {"index", 0},
                                                               {"content_block", {{"type", "text"}, {"text", ""}}}})});
        chunks.push_back({0ms, sse("ping", Json{{"type", "ping"}})});
        for (const auto& w : pieces(plan.answer))
            chunks.push_back({pace, sse("content_block_delta", Json{{"type", "content_block_delta"}, {"index", 0},
                                                                    {"delta", {{"type", "text_delta"}, {"text", w}}}})});
        chunks.push_back({0ms, sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}})});
        chunks.push_back({0ms, sse("message_delta", Json{{"type", "message_delta"},
                                                         {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                                         {"usage", {{"output_tokens", out_tokens}}}})});
        chunks.push_back({0ms, sse("message_stop", Json{{"type", "message_stop"}})});
        return Reply::sse(std::move(chunks));
    }

    // Clients of the messages endpoint get this form, with a type at both levels, in place of the
    // plain one from error(). It is static because it needs no data from the state.
    static Reply anthropic_error(int status, const std::string& type, const std::string& text) {
        return json_reply(status, Json{{"type", "error"}, {"error", {{"type", type}, {"message", text}}}});
    }
};

// Held by shared_ptr because the installed routes share the state and may outlive this object.
ChatDemo::ChatDemo(ChatDemoOptions options) : state_(std::make_shared<State>()) { state_->options = std::move(options); }

ChatDemo::~ChatDemo() = default;

namespace {

using Shared = std::shared_ptr<ChatDemo::State>;

// The model list answers without a token too: the app checks a box's address with it.
Reply models(const Shared&, R) {
    Json data = Json::array();
    for (const auto& m : kModels) {
        Json inputs = Json::array();
        for (auto i : m.inputs) inputs.push_back(i);
        data.push_back(Json{{"id", m.id}, {"object", "model"}, {"created", 1714550400}, {"owned_by", m.owner},
                            {"input_modalities", inputs}, {"description", m.description}});
    }
    return json_reply(200, Json{{"object", "list"}, {"data", data}});
}

Reply capabilities(const Shared& s, R r) {
    if (!s->user(r)) return error(401, "Authentication required");
    return json_reply(200, Json{{"data", {{"training", false}, {"adapters", false}, {"reasoning", true}, {"search", true}}}});
}

Reply list_threads(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    auto q = query_of(r);
    std::string needle = lower(q.count("q") ? q["q"] : "");
    // The cursor is the offset of the next item as decimal text. Text that does not start with a
    // number reads as 0, the beginning.
    std::size_t offset = q.count("cursor") ? std::strtoull(q["cursor"].c_str(), nullptr, 10) : 0;
    std::size_t limit = q.count("limit") ? std::strtoull(q["limit"].c_str(), nullptr, 10) : 50;
    // With at least one thread to a page, limit=0 cannot give an empty page whose cursor never
    // moves on.
    limit = std::clamp<std::size_t>(limit, 1, 200);
    std::lock_guard lk(s->mutex);
    // Holds pointers into the account's map, so the list is good only while the lock is held.
    std::vector<const Thread*> list;
    for (const auto& [id, t] : s->account(*user).threads) {
        // An empty search text matches every thread; otherwise the name or the text of some
        // message has to contain it, whatever the case.
        bool hit = needle.empty() || lower(t.name.value_or("")).find(needle) != std::string::npos;
        for (const auto& m : t.messages) hit = hit || lower(m.content).find(needle) != std::string::npos;
        if (hit) list.push_back(&t);
    }
    // Pinned threads come first, and within each group the one changed last.
    std::sort(list.begin(), list.end(), [](const Thread* a, const Thread* b) {
        if (a->pinned != b->pinned) return a->pinned;
        return a->updated_ms > b->updated_ms;
    });
    Json data = Json::array();
    for (std::size_t i = offset; i < list.size() && data.size() < limit; ++i) data.push_back(thread_json(*user, *list[i]));
    // 120 threads with a limit of 50 give the cursors "50" and "100" and then null. An offset past
    // the end gives an empty page and null.
    Json next = offset + data.size() < list.size() ? Json(std::to_string(offset + data.size())) : Json(nullptr);
    return json_reply(200, Json{{"data", data}, {"next_cursor", next}});
}

Reply create_thread(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    auto body = body_json(r);
    if (!body || !body->is_object()) return error(400, "A JSON object is required");
    Thread t;
    t.id = uuid();
    t.name = text_of(*body, "name");
    t.created_ms = t.updated_ms = now_ms();
    std::lock_guard lk(s->mutex);
    // The map gets a copy, so t can still be used for the reply.
    s->account(*user).threads[t.id] = t;
    return json_reply(201, Json{{"data", thread_json(*user, t)}});
}

// /v1/chat/threads/{id}[/messages|/rewind|/generate-title|/export]
Reply thread(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    // Splits what follows the prefix: "abc/messages" gives the id "abc" and the tail "/messages".
    // Without a slash find() returns npos, so substr takes all of it and the tail is empty.
    std::string rest = r.path().substr(std::string("/v1/chat/threads/").size());
    std::size_t slash = rest.find('/');
    std::string id = pct_decode(rest.substr(0, slash), false);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    // Held to the end of the handler, since it and t refer into the account and another request
    // could erase the thread.
    std::unique_lock lk(s->mutex);
    Account& acc = s->account(*user);
    auto it = acc.threads.find(id);
    if (it == acc.threads.end()) return error(404, "thread not found");
    Thread& t = it->second;
    auto body = body_json(r);
    if (tail.empty() && r.method == "GET") return json_reply(200, Json{{"data", thread_json(*user, t)}});
    if (tail.empty() && r.method == "PUT") {
        if (!body || !body->is_object()) return error(400, "A JSON object is required");
        // Fields that are missing or of the wrong type leave the thread as it is. The change time
        // moves in either case, which brings the thread up in the list.
        if (auto name = text_of(*body, "name")) t.name = *name;
        if (body->contains("pinned") && (*body)["pinned"].is_boolean()) t.pinned = (*body)["pinned"].get<bool>();
        t.updated_ms = now_ms();
        return json_reply(200, Json{{"data", thread_json(*user, t)}});
    }
    if (tail.empty() && r.method == "DELETE") {
        // Ends the life of t as well, so nothing may use it after this line. Files exported from
        // the thread stay among the uploads.
        acc.threads.erase(it);
        return Reply::empty(204);
    }
    if (tail == "/messages" && r.method == "GET") {
        auto q = query_of(r);
        std::size_t offset = q.count("cursor") ? std::strtoull(q["cursor"].c_str(), nullptr, 10) : 0;
        std::size_t limit = q.count("limit") ? std::strtoull(q["limit"].c_str(), nullptr, 10) : 1000;
        Json data = Json::array();
        // Read once, so that the whole page shows the thread at a single moment.
        std::int64_t now = now_ms();
        for (std::size_t i = offset; i < t.messages.size() && data.size() < limit; ++i)
            data.push_back(message_json(t.id, t.messages[i], now));
        Json next = offset + data.size() < t.messages.size() ? Json(std::to_string(offset + data.size())) : Json(nullptr);
        return json_reply(200, Json{{"data", data}, {"next_cursor", next}});
    }
    if (tail == "/messages" && r.method == "POST") {
        if (!body || !text_of(*body, "content")) return error(400, "content is required");
        Reply reply = Reply::sse(s->answer(*user, t, *body));
        // The callback gets a weak_ptr and copies of the ids, so it neither keeps the data alive
        // nor refers to a thread that may be gone when the client leaves. The last message is the
        // answer that was just added, the one to cut.
        std::weak_ptr<ChatDemo::State> state = s;
        reply.on_client_gone = [state, user = *user, thread = t.id, message = t.messages.back().id] {
            if (auto live = state.lock()) live->cut_answer(user, thread, message, now_ms());
        };
        return reply;
    }
    if (tail == "/rewind" && r.method == "POST") {
        if (!body || !body->contains("to_index") || !(*body)["to_index"].is_number_integer())
            return error(400, "to_index is required");
        std::int64_t to = (*body)["to_index"].get<std::int64_t>();
        // Drops the message with this index and those after it: of 0 to 3, a rewind to 2 keeps 0
        // and 1, and a rewind to 0 empties the thread.
        std::erase_if(t.messages, [&](const Message& m) { return m.index >= to; });
        t.updated_ms = now_ms();
        return json_reply(200, Json{{"data", thread_json(*user, t)}});
    }
    if (tail == "/generate-title" && r.method == "POST") {
        // The first user message gives the name; without one the old name stays.
        for (const auto& m : t.messages)
            if (m.role == "user") {
                t.name = title_of(m.content);
                break;
            }
        return json_reply(200, Json{{"data", thread_json(*user, t)}});
    }
    if (tail == "/export" && r.method == "GET") {
        std::string format = query_of(r)["format"];
        std::string base = t.name.value_or("conversation");
        std::string safe;
        // Turning what is not a letter or digit into "-" keeps quotes and line breaks out of the
        // quoted header value: "Trip: Rome" gives "Trip--Rome".
        for (char c : base) safe.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '-');
        if (format == "json") {
            Json list = Json::array();
            // The largest time lies past any finish_ms, so messages are exported whole and not
            // marked as streaming.
            for (const auto& m : t.messages) list.push_back(message_json(t.id, m, std::numeric_limits<std::int64_t>::max()));
            return Reply::text(200, Json{{"thread", thread_json(*user, t)}, {"messages", list}}.dump(2), "application/json")
                .with_header("Content-Disposition", "attachment; filename=\"" + safe + ".json\"");
        }
        if (format != "md" && format != "markdown" && format != "txt")
            return error(400, "Unsupported export format: " + format);
        std::string text = "# " + t.name.value_or("Conversation") + "\n\n";
        for (const auto& m : t.messages)
            text += std::string(m.role == "user" ? "## You\n\n" : "## Assistant\n\n") + m.content + "\n\n";
        return Reply::text(200, text, format == "txt" ? "text/plain; charset=utf-8" : "text/markdown; charset=utf-8")
            .with_header("Content-Disposition", "attachment; filename=\"" + safe + "." + format + "\"");
    }
    // Reached by an unknown tail as well as by a method that a known tail does not take.
    return error(405, "Method not allowed");
}

Reply completions(const Shared& s, R r) {
    // The user is checked but not passed on, because completion() stores nothing under an account.
    if (!s->api_user(r)) return error(401, "Authentication required");
    auto body = body_json(r);
    if (!body || !body->is_object()) return error(400, "A JSON object is required");
    return s->completion(r, *body);
}

// /v1/messages: its key in "x-api-key", as the Anthropic SDK sends it, or as a bearer token.
Reply messages(const Shared& s, R r) {
    if (!s->api_user(r)) return ChatDemo::State::anthropic_error(401, "authentication_error", "invalid x-api-key");
    auto body = body_json(r);
    if (!body || !body->is_object()) return ChatDemo::State::anthropic_error(400, "invalid_request_error", "A JSON object is required");
    return s->anthropic_message(*body);
}

Reply list_uploads(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    std::lock_guard lk(s->mutex);
    Account& acc = s->account(*user);
    std::vector<const Upload*> list;
    for (const auto& [id, u] : acc.uploads)
        if (!u.deleted) list.push_back(&u);
    std::sort(list.begin(), list.end(), [](auto a, auto b) { return a->created_ms > b->created_ms; });
    Json data = Json::array();
    for (auto u : list) data.push_back(upload_json(*u));
    // The used bytes come from the same sum that create_upload() checks, so the client sees the
    // figure it is held to.
    return json_reply(200, Json{{"data", data},
                                {"quota", {{"used_bytes", s->used(acc)},
                                           {"quota_bytes", s->options.quota_bytes},
                                           {"max_upload_bytes", s->options.max_upload_bytes}}}});
}

Reply create_upload(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    std::string type = r.header("Content-Type").value_or("");
    // A boundary is case-sensitive and so is taken as written, while the type itself is compared
    // in lower case.
    auto boundary = param(type, "boundary");
    if (!lower(type).starts_with("multipart/form-data") || !boundary) return error(400, "multipart/form-data required");
    Upload u;
    // Parts may come in any order. Of several named "file" the last one wins, and other names are
    // ignored.
    for (auto& p : parse_multipart(r.body, *boundary)) {
        if (p.name == "file") {
            u.filename = p.filename.value_or("upload");
            u.mime = p.content_type.empty() ? "application/octet-stream" : p.content_type;
            u.bytes = std::move(p.data);
        } else if (p.name == "thread_id" && !p.data.empty()) {
            u.thread_id = p.data;
        }
    }
    // Without a file part both are empty; an empty file that has a name is accepted.
    if (u.filename.empty() && u.bytes.empty()) return error(400, "A part named \"file\" is required");
    // Checked before the lock, as it depends on this file alone. The shift by 20 turns bytes into
    // MiB for the message: 26214400 gives 25.
    if (u.bytes.size() > s->options.max_upload_bytes)
        return error(413, "The file is larger than the " + std::to_string(s->options.max_upload_bytes >> 20) + " MiB limit");
    std::lock_guard lk(s->mutex);
    Account& acc = s->account(*user);
    // The check and the insertion share one lock, or two uploads at once could both pass and
    // exceed the quota together. A file that fills the quota exactly is accepted.
    if (s->used(acc) + u.bytes.size() > s->options.quota_bytes)
        return error(413, "Your upload quota is full. Delete some files and try again.");
    u.id = uuid();
    u.created_ms = now_ms();
    acc.uploads[u.id] = u;
    return json_reply(201, Json{{"data", upload_json(u)}});
}

// /v1/chat/uploads/{id}[/preview|/permanent]
Reply upload(const Shared& s, R r) {
    auto user = s->user(r);
    if (!user) return error(401, "Authentication required");
    std::string rest = r.path().substr(std::string("/v1/chat/uploads/").size());
    std::size_t slash = rest.find('/');
    // uuid() writes lower-case ids, so an id sent in upper case still finds its file.
    std::string id = lower(pct_decode(rest.substr(0, slash), false));
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    std::lock_guard lk(s->mutex);
    Account& acc = s->account(*user);
    auto it = acc.uploads.find(id);
    // A deleted file answers as if it did not exist, except on the path that erases it for good.
    if (it == acc.uploads.end() || (it->second.deleted && tail != "/permanent")) return error(404, "upload not found");
    Upload& u = it->second;
    if (r.method == "GET" && tail.empty()) {
        // An ASCII name for clients that read only "filename", the exact one beside it.
        std::string ascii;
        // "Größe.pdf" gives "Gr__e.pdf": the lead byte of each non-ASCII character becomes "_" and
        // its continuation bytes are skipped. Control characters, quotes, backslashes and
        // semicolons are replaced too, since they could end or split the header value.
        for (char c : u.filename) {
            auto b = static_cast<unsigned char>(c);
            if ((b & 0xC0) == 0x80) continue;  // one "_" for a whole character
            ascii.push_back(b >= 0x20 && b < 0x7F && c != '"' && c != '\\' && c != ';' ? c : '_');
        }
        std::string disposition = "attachment; filename=\"" + ascii + "\"";
        if (ascii != u.filename) disposition += "; filename*=UTF-8''" + pct_encode(u.filename);
        return Reply::text(200, u.bytes, u.mime).with_header("Content-Disposition", disposition);
    }
    if (r.method == "GET" && tail == "/preview") {
        // 204 says that there is no text to show, which is not an error.
        if (!is_text(u.mime)) return Reply::empty(204);
        // Counted in bytes. A text of exactly 4000 is sent whole, with truncated false.
        constexpr std::size_t kPreview = 4000;
        return json_reply(200, Json{{"data", {{"filename", u.filename},
                                              {"text", u.bytes.substr(0, kPreview)},
                                              {"truncated", u.bytes.size() > kPreview}}}});
    }
    if (r.method == "DELETE" && tail.empty()) {
        // The entry stays in the map so that a later permanent delete can still find it.
        u.deleted = true;
        return Reply::empty(204);
    }
    if (r.method == "DELETE" && tail == "/permanent") {
        acc.uploads.erase(it);
        return Reply::empty(204);
    }
    return error(405, "Method not allowed");
}

// The entries marked true end in a slash and lead to thread() and upload(), which cut that same
// prefix off the path themselves. A change to one of these paths has to be made in the handler as
// well.
constexpr Route<ChatDemo::State> kRoutes[] = {
    {"GET", "/v1/models", models},
    {"GET", "/v1/chat/capabilities", capabilities},
    {"GET", "/v1/chat/threads", list_threads},
    {"POST", "/v1/chat/threads", create_thread},
    {"GET", "/v1/chat/threads/", thread, true},
    {"PUT", "/v1/chat/threads/", thread, true},
    {"DELETE", "/v1/chat/threads/", thread, true},
    {"POST", "/v1/chat/threads/", thread, true},
    {"POST", "/v1/chat/completions", completions},
    {"POST", "/v1/messages", messages},
    {"GET", "/v1/chat/uploads", list_uploads},
    {"POST", "/v1/chat/uploads", create_upload},
    {"GET", "/v1/chat/uploads/", upload, true},
    {"DELETE", "/v1/chat/uploads/", upload, true},
};

}  // namespace

// Each call hands over the same state, so a user's threads and files are the same on every box
// that this demo is installed on.
void ChatDemo::install(BoxDouble& box) { install_routes<State>(box, state_, kRoutes); }

void install_chat_demo(std::vector<BoxDouble*> boxes,
                       std::function<std::optional<std::string>(const RecordedRequest&)> user_of,
                       std::function<std::optional<std::string>(const RecordedRequest&)> api_user_of) {
    // One demo serves all the boxes, and sample_files gives each new account its starting files.
    ChatDemo demo(ChatDemoOptions{.user_of = std::move(user_of), .api_user_of = std::move(api_user_of), .sample_files = true});
    for (BoxDouble* b : boxes) demo.install(*b);  // the routes keep the shared data alive
}

}  // namespace orvik::devbox
