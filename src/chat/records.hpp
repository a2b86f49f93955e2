/*
 * Pairs each chat struct with a constexpr record_table overload that ties JSON key names to member
 * pointers. The records::Of argument only selects the overload by type and carries no data. The
 * tables nest: a MessagePage holds MessageView values, these hold ToolActivityView values, and
 * those may hold SearchSourceView values. Members of type std::optional are marked Nullable, while
 * Optional is kept for members whose own default can stand in for a missing key. A member added to
 * a struct needs a row in its table too, since the table is the only link between key and member.
 */
#pragma once
// The chat records the box's replies are read into and the page receives, each declared once
// as a field table (strict reading, writing in table order).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

namespace orvik::box {

// The two timestamps stay as the text the box sent; nothing here parses or checks them.
struct ThreadView {
    std::string id;
    std::string user_id;
    std::optional<std::string> organization_id;
    std::optional<std::string> name;
    std::optional<std::string> summary;
    std::vector<std::string> tags;
    Json metadata;  // any value, null included
    std::optional<std::string> space_id;
    std::optional<std::string> summary_updated_at;
    std::string created_at;
    std::string updated_at;
    // This initializer is the value a thread keeps when the reply has no "pinned" key, because its
    // row is Optional.
    bool pinned = false;
};

// Rows without a mark, such as id and tags, use the default need. metadata has no mark although it
// may be null: Json can hold a null itself, so no std::optional is needed.
constexpr auto record_table(records::Of<ThreadView>) {
    using enum records::Need;
    using T = ThreadView;
    return records::table("struct ThreadView", records::field("id", &T::id), records::field("user_id", &T::user_id),
                          records::field("organization_id", &T::organization_id, Nullable),
                          records::field("name", &T::name, Nullable), records::field("summary", &T::summary, Nullable),
                          records::field("tags", &T::tags), records::field("metadata", &T::metadata),
                          records::field("space_id", &T::space_id, Nullable),
                          records::field("summary_updated_at", &T::summary_updated_at, Nullable),
                          records::field("created_at", &T::created_at), records::field("updated_at", &T::updated_at),
                          records::field("pinned", &T::pinned, Optional));
}

// The cursor is Nullable and not Optional, so null is its way of saying there is none.
struct ThreadPage {
    std::vector<ThreadView> data;
    std::optional<std::string> next_cursor;
};

constexpr auto record_table(records::Of<ThreadPage>) {
    using enum records::Need;
    return records::table("struct ThreadPage", records::field("data", &ThreadPage::data),
                          records::field("next_cursor", &ThreadPage::next_cursor, Nullable));
}

// The content is held as text, unlike the byte vector of UploadDownload, and none of the three
// rows is marked, so there is no fallback for any of them.
struct ThreadExport {
    std::string content;
    std::string content_type;
    std::string filename;
};

constexpr auto record_table(records::Of<ThreadExport>) {
    return records::table("struct ThreadExport", records::field("content", &ThreadExport::content),
                          records::field("content_type", &ThreadExport::content_type),
                          records::field("filename", &ThreadExport::filename));
}

struct SearchSourceView {
    std::string url;
    std::string title;
    // Optional so that a source without a number stays distinct from one numbered 0.
    std::optional<std::int64_t> index;
};

constexpr auto record_table(records::Of<SearchSourceView>) {
    using enum records::Need;
    return records::table("struct SearchSourceView", records::field("url", &SearchSourceView::url),
                          records::field("title", &SearchSourceView::title),
                          records::field("index", &SearchSourceView::index, Nullable));
}

// Five of the seven members are std::optional, which keeps "not told" apart from a real value:
// blocked can be unset, false or true, and duration_seconds can be unset or 0.
struct ToolActivityView {
    std::string call_id;
    std::string name;
    std::optional<double> duration_seconds;
    std::optional<bool> blocked;
    // An unset list and an empty list are different states, so test the optional before walking
    // the sources.
    std::optional<std::vector<SearchSourceView>> sources;
    std::optional<std::string> detail;
    // Unsigned, so a negative offset has no representation here.
    std::optional<std::uint64_t> content_offset;
};

constexpr auto record_table(records::Of<ToolActivityView>) {
    using enum records::Need;
    using T = ToolActivityView;
    return records::table("struct ToolActivityView", records::field("call_id", &T::call_id),
                          records::field("name", &T::name),
                          records::field("duration_seconds", &T::duration_seconds, Nullable),
                          records::field("blocked", &T::blocked, Nullable),
                          records::field("sources", &T::sources, Nullable),
                          records::field("detail", &T::detail, Nullable),
                          records::field("content_offset", &T::content_offset, Nullable));
}

// The initializers of index and is_streaming only protect a freshly built struct from
// indeterminate values; their rows are unmarked, so they are not defaults for a missing key.
struct MessageView {
    std::string id;
    std::string thread_id;
    std::int64_t index = 0;
    std::string role;
    std::string content;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> model_id;
    bool is_streaming = false;
    std::optional<std::string> streaming_status;
    std::optional<std::string> feedback;
    std::vector<std::string> attachment_ids;
    std::vector<ToolActivityView> tool_activity;  // missing: none
    std::string created_at;
};

// tool_activity is the one Optional row: a message without that key gets an empty list, so readers
// can loop over it without a test.
constexpr auto record_table(records::Of<MessageView>) {
    using enum records::Need;
    using T = MessageView;
    return records::table("struct MessageView", records::field("id", &T::id),
                          records::field("thread_id", &T::thread_id), records::field("index", &T::index),
                          records::field("role", &T::role), records::field("content", &T::content),
                          records::field("reasoning_content", &T::reasoning_content, Nullable),
                          records::field("model_id", &T::model_id, Nullable),
                          records::field("is_streaming", &T::is_streaming),
                          records::field("streaming_status", &T::streaming_status, Nullable),
                          records::field("feedback", &T::feedback, Nullable),
                          records::field("attachment_ids", &T::attachment_ids),
                          records::field("tool_activity", &T::tool_activity, Optional),
                          records::field("created_at", &T::created_at));
}

struct MessagePage {
    std::vector<MessageView> data;
    std::optional<std::string> next_cursor;
};

constexpr auto record_table(records::Of<MessagePage>) {
    using enum records::Need;
    return records::table("struct MessagePage", records::field("data", &MessagePage::data),
                          records::field("next_cursor", &MessagePage::next_cursor, Nullable));
}

// All four rows are Optional over a false default, so an empty object reads as no capability at
// all, and {"search":true} turns on search alone.
struct ChatCapabilities {
    bool training = false;
    bool adapters = false;
    bool reasoning = false;
    bool search = false;
};

constexpr auto record_table(records::Of<ChatCapabilities>) {
    using enum records::Need;
    using T = ChatCapabilities;
    return records::table("struct ChatCapabilities", records::field("training", &T::training, Optional),
                          records::field("adapters", &T::adapters, Optional),
                          records::field("reasoning", &T::reasoning, Optional),
                          records::field("search", &T::search, Optional));
}

// Filled by download_upload from the reply's headers and body, not read from JSON. The table
// serves chat_uploads_download, which writes the record for the page; save_upload takes the
// members directly and puts the bytes on disk.
struct UploadDownload {
    std::string filename;
    std::string mime;
    // A byte vector and not a string, because a file's content need not be valid UTF-8 and so
    // could not travel as JSON text.
    std::vector<std::uint8_t> bytes;
};

constexpr auto record_table(records::Of<UploadDownload>) {
    return records::table("struct UploadDownload", records::field("filename", &UploadDownload::filename),
                          records::field("mime", &UploadDownload::mime),
                          records::field("bytes", &UploadDownload::bytes));
}

}  // namespace orvik::box
