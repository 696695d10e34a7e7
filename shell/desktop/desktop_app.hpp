#pragma once

#include "shell/assets/embedded_assets.hpp"
#include "shell/invocation.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace quillora {

// Where the web views get the front end's files: by path relative to the front-end folder.
using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// The desktop application on GTK 3 and WebKitGTK: labelled windows, each a web view showing the
// front end from the "quillora" scheme, the command bridge to the dispatcher and event delivery
// to every page. Create it on the main thread after GTK is initialised; every operation that
// ShellApp marks "main thread" must be called there, the others from anywhere. Windows report
// their destruction and focus to handle_run_event.
class DesktopApp final : public ShellApp, public std::enable_shared_from_this<DesktopApp> {
  public:
    static std::shared_ptr<DesktopApp> create(AssetSource assets);
    ~DesktopApp() override;

    std::optional<Backend> managed_backend() const override;
    void manage_backend(Backend backend) override;
    [[nodiscard]] Status create_window(const WindowSpec& spec) override;
    std::shared_ptr<ShellWindow> find_window(std::string_view label) override;
    std::size_t window_count() const override;
    void emit_event(std::string_view name, const OrderedJson& payload) override;
    void run_on_main(std::move_only_function<void()> work) override;
    void request_exit(int code) override;

    // Runs the event loop until exit has been requested; returns the exit code. Main thread.
    int run();

    // Labels of the open windows, in creation order. Main thread.
    std::vector<std::string> window_labels() const;

    // Closes the window as its close button would. Main thread.
    void close_window(std::string_view label);

    // Runs `body` as an async JavaScript function in the window's page and hands its awaited
    // value as JSON text to `done` (on the main thread). Main thread.
    void run_page_script(std::string_view label, const std::string& body,
                         std::move_only_function<void(Result<std::string>)> done);

    // Writes a PNG snapshot of the window's visible page to `png_path`. Main thread.
    void save_snapshot(std::string_view label, const std::string& png_path,
                       std::move_only_function<void(Status)> done);

    // Driving modal dialogs and menus from outside, as a user would. Main thread.
    // Presses Escape in the dialog or menu that holds the input grab.
    [[nodiscard]] Status press_escape();
    // Answers the newest open dialog: a file dialog with `paths` chosen and accepted, or a
    // message box with the button whose label is `button` ("Ok", "Cancel", "Yes", "No").
    [[nodiscard]] Status choose_in_dialog(const std::vector<std::string>& paths);
    [[nodiscard]] Status press_dialog_button(const std::string& button);
    // The number of dialogs whose answer a page awaits.
    std::size_t open_dialog_count() const;
    // Activates the item labelled `text` in the menu bar of window `label` (searched through its
    // submenus).
    [[nodiscard]] Status activate_menu_item(std::string_view label, const std::string& text);

    struct Impl;
    Impl& impl() const { return *m_impl; }

  private:
    DesktopApp();
    std::unique_ptr<Impl> m_impl;
};

} // namespace quillora
