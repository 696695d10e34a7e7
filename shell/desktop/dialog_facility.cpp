// The page's dialogs: message boxes and the open and save dialogs of GTK. Each is modal to the
// calling window and answers when the user responds: the chosen path(s), the pressed button, or
// null when the dialog is closed without a choice (Escape, the close button).

#include "shell/desktop/desktop_impl.hpp"

#include <fmt/format.h>

namespace quillora {

namespace {

// Pairs the buttons GTK shows with the responses that count as an answer. A response that is not
// listed, such as the one for closing the box, becomes null.
struct MessageButtons {
    GtkButtonsType type;
    std::vector<std::pair<int, const char*>> answers; // response → the answer's text
};

// No name means a single Ok button. Names are compared exactly, so "ok" is an error.
Result<MessageButtons> message_buttons(const std::optional<std::string>& name) {
    if (!name || *name == "Ok")
        return MessageButtons{GTK_BUTTONS_OK, {{GTK_RESPONSE_OK, "Ok"}}};
    if (*name == "OkCancel")
        return MessageButtons{GTK_BUTTONS_OK_CANCEL,
                              {{GTK_RESPONSE_OK, "Ok"}, {GTK_RESPONSE_CANCEL, "Cancel"}}};
    if (*name == "YesNo")
        return MessageButtons{GTK_BUTTONS_YES_NO,
                              {{GTK_RESPONSE_YES, "Yes"}, {GTK_RESPONSE_NO, "No"}}};
    return failure(fmt::format("message: unknown buttons `{}` (Ok, OkCancel or YesNo)", *name));
}

// No kind means info; other words are refused rather than shown as info.
Result<GtkMessageType> message_kind(const std::optional<std::string>& kind) {
    if (!kind || *kind == "info")
        return GTK_MESSAGE_INFO;
    if (*kind == "warning")
        return GTK_MESSAGE_WARNING;
    if (*kind == "error")
        return GTK_MESSAGE_ERROR;
    return failure(fmt::format("message: unknown kind `{}` (info, warning or error)", *kind));
}

// Takes the dialog out of the pending list, answers and closes it.
void finish_dialog(PendingDialog* pending, int response) {
    auto& dialogs = pending->owner->dialogs;
    auto found = std::find_if(dialogs.begin(), dialogs.end(),
                              [&](const auto& dialog) { return dialog.get() == pending; });
    // A dialog no longer in the list has been answered or dropped already, so it gets no second
    // answer.
    if (found == dialogs.end())
        return;
    // Ownership moves to this function before the entry is erased; otherwise erasing would destroy
    // the record, and its `finish` with it, before the answer is given.
    std::unique_ptr<PendingDialog> owned = std::move(*found);
    dialogs.erase(found);
    // The answer comes before the close because a file dialog's `finish` still reads the chosen
    // names from the widget that close() releases.
    owned->finish(response);
    owned->close();
}

void on_message_response(GtkDialog*, int response, gpointer data) {
    finish_dialog(static_cast<PendingDialog*>(data), response);
}

void on_native_response(GtkNativeDialog*, int response, gpointer data) {
    finish_dialog(static_cast<PendingDialog*>(data), response);
}

// Without a calling window the dialog opens with no parent.
GtkWindow* parent_of(const PageCall& page) {
    return page.caller ? GTK_WINDOW(page.caller->window) : nullptr;
}

// The returned pointer stays valid when the list grows, since the vector moves the owning pointers
// and not the records. It dies when the dialog is finished or dropped.
PendingDialog* add_pending(const PageCall& page) {
    auto pending = std::make_unique<PendingDialog>();
    pending->owner = &page.impl;
    pending->window_label = page.caller ? page.caller->label : std::string();
    page.impl.dialogs.push_back(std::move(pending));
    return page.impl.dialogs.back().get();
}

// Takes over a string allocated by GLib and frees it; null becomes an empty string.
std::string filename_text(char* filename) {
    std::string text = filename ? filename : "";
    g_free(filename);
    return text;
}

// The filters {name, extensions} of an open or save dialog.
Status add_filters(GtkFileChooser* chooser, const Json& filters) {
    if (filters.is_null())
        return {};
    if (!filters.is_array())
        return failure("`filters` must be a list of {name, extensions}");
    for (const Json& entry : filters) {
        // The key is tested before it is read, because indexing a const JSON object with a missing
        // key is undefined.
        if (!entry.is_object() || !entry.contains("extensions") || !entry["extensions"].is_array())
            return failure("`filters` must be a list of {name, extensions}");
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = entry.value("name", "");
        gtk_file_filter_set_name(filter, name.c_str());
        for (const Json& extension : entry["extensions"]) {
            if (!extension.is_string()) {
                // A new filter has only a floating reference until a chooser adopts it. Sinking
                // that reference and then releasing it frees the filter; those added earlier go
                // with the chooser.
                g_object_unref(g_object_ref_sink(filter));
                return failure("`filters` must be a list of {name, extensions}");
            }
            // "png" becomes "*.png", while "*" stays "*", because "*.*" would leave out names
            // without a dot.
            std::string pattern = "*." + extension.get<std::string>();
            if (extension.get<std::string>() == "*")
                pattern = "*";
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    return {};
}

// An existing folder is simply opened. For "/tmp/out/a.txt" where only /tmp/out exists, a save
// dialog opens that folder and proposes a.txt, while an open dialog shows the folder with nothing
// selected.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
    std::filesystem::path given(path);
    std::error_code error;
    // With an error code argument the check returns false for an unreadable path instead of
    // throwing.
    if (std::filesystem::is_directory(given, error)) {
        gtk_file_chooser_set_current_folder(chooser, given.c_str());
        return;
    }
    // A bare name such as "a.txt" has no parent path, so the dialog keeps its own starting folder.
    if (given.has_parent_path() && std::filesystem::is_directory(given.parent_path(), error))
        gtk_file_chooser_set_current_folder(chooser, given.parent_path().c_str());
    if (saving)
        gtk_file_chooser_set_current_name(chooser, given.filename().c_str());
    else if (std::filesystem::exists(given, error))
        gtk_file_chooser_set_filename(chooser, given.c_str());
}

// Returns once the dialog is on screen; the reply is sent later from the response handler, through
// the responder kept in the pending record.
void file_dialog(Invocation& invocation, GtkFileChooserAction action) {
    CommandCall call(invocation);
    bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    // The reads sit in a lambda because TRY returns from the enclosing function on failure: here
    // the error lands in `options` and can be turned into a rejection.
    auto read = [&]() -> Result<std::tuple<std::string, bool, bool, std::optional<std::string>>> {
        std::optional<std::string> title = TRY(call.optional_text("title"));
        std::optional<std::string> default_path = TRY(call.optional_text("defaultPath"));
        std::optional<bool> directory = TRY(call.optional_boolean("directory"));
        std::optional<bool> multiple = TRY(call.optional_boolean("multiple"));
        return std::make_tuple(title.value_or(saving ? "Save" : "Open"), directory.value_or(false),
                               multiple.value_or(false), default_path);
    };
    auto options = read();
    if (!options)
        return invocation.responder.reject(options.error());
    auto [title, directory, multiple, default_path] = *options;
    // Choosing a folder applies to opening only; a save dialog ignores `directory`, and `multiple`
    // likewise.
    if (directory && !saving)
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    PageCall page = page_call(call);
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent_of(page), action, saving ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, multiple && !saving);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, saving);
    // Filters are checked before the pending record exists and before the responder is moved away,
    // so a failure only has to release the dialog and reject.
    if (auto added = add_filters(chooser, call.value_or_null("filters")); !added) {
        g_object_unref(native);
        return invocation.responder.reject((saving ? "save: " : "open: ") + added.error());
    }
    if (default_path)
        set_default_path(chooser, *default_path, saving);

    PendingDialog* pending = add_pending(page);
    // The record takes over the reference from the creation call; close() releases it.
    pending->native = GTK_NATIVE_DIALOG(native);
    // The chooser is captured without a reference of its own, which holds because the record keeps
    // the dialog alive until `finish` has run.
    pending->finish = [responder = std::move(invocation.responder), chooser,
                       multiple = multiple && !saving](int response) mutable {
        // Anything but acceptance, be it the Cancel button or Escape, answers null.
        if (response != GTK_RESPONSE_ACCEPT)
            return responder.answer(Reply(Json(nullptr)));
        if (!multiple)
            return responder.answer(
                Reply(Json(filename_text(gtk_file_chooser_get_filename(chooser)))));
        // With `multiple` the answer is an array even for one chosen file; without it, a plain
        // string.
        Json paths = Json::array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* name = names; name; name = name->next)
            paths.push_back(filename_text(static_cast<char*>(name->data)));
        // Frees only the list cells, as filename_text has already freed each name.
        g_slist_free(names);
        responder.answer(Reply(paths));
    };
    // The record is the handler's data, and close() finds the handler to disconnect by that same
    // pointer.
    g_signal_connect(native, "response", G_CALLBACK(on_native_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void message_dialog(Invocation& invocation) {
    CommandCall call(invocation);
    auto read = [&]() -> Result<std::tuple<std::string, std::optional<std::string>, GtkMessageType,
                                           MessageButtons>> {
        std::string message = TRY(call.text("message"));
        std::optional<std::string> title = TRY(call.optional_text("title"));
        // The inner TRY fails when the argument cannot be read as text, the outer one when its
        // value is not a known kind.
        GtkMessageType kind = TRY(message_kind(TRY(call.optional_text("kind"))));
        MessageButtons buttons = TRY(message_buttons(TRY(call.optional_text("buttons"))));
        return std::make_tuple(message, title, kind, buttons);
    };
    auto options = read();
    if (!options)
        return invocation.responder.reject(options.error());
    auto [message, title, kind, buttons] = *options;
    PageCall page = page_call(call);
    // The message goes through "%s" so that a percent sign in it is shown and not taken as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(page), GTK_DIALOG_MODAL, kind,
                                               buttons.type, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.value_or("Quillora").c_str());
    PendingDialog* pending = add_pending(page);
    pending->dialog = dialog;
    // The button texts are copied into the closure, since the response arrives after this function
    // has returned.
    pending->finish = [responder = std::move(invocation.responder),
                       answers = buttons.answers](int response) mutable {
        // With YesNo, GTK_RESPONSE_NO answers "No", but closing the box matches no entry and falls
        // through to null.
        for (const auto& [code, text] : answers) {
            if (code == response)
                return responder.answer(Reply(Json(text)));
        }
        responder.answer(Reply(Json(nullptr)));
    };
    g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
    gtk_widget_show(dialog);
}

} // namespace

// Registered with add, not add_sync: the handlers receive the whole invocation and keep its
// responder, because the user's answer comes long after they return.
void add_dialog_facility(FacilityTable& table) {
    table.add("plugin:dialog|message", message_dialog);
    table.add("plugin:dialog|open", [](Invocation& invocation) {
        file_dialog(invocation, GTK_FILE_CHOOSER_ACTION_OPEN);
    });
    table.add("plugin:dialog|save", [](Invocation& invocation) {
        file_dialog(invocation, GTK_FILE_CHOOSER_ACTION_SAVE);
    });
}

} // namespace quillora
