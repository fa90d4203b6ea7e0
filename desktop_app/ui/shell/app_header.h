#pragma once
// The bar across the top of the window: the product name on the left, the account control on the
// right ("Log in", or the user's name with a menu once signed in). Its look follows the sign-in
// signals; it never signs in or out itself, it asks the shell.
#include <QFrame>
#include <QString>
#include <QUrl>
#include <functional>

class QHBoxLayout;
class QLabel;
class QMenu;
class QPushButton;

namespace ldv::services {
class AuthManager;
}

namespace ldv::ui {

class AppHeader : public QFrame {
  Q_OBJECT
 public:
  static constexpr int HEIGHT = 48;

  // Without an auth manager the header has no account control.
  explicit AppHeader(services::AuthManager* auth = nullptr, QWidget* parent = nullptr);
  QLabel* title() const { return title_; }
  // Right-hand area, after the stretch.
  QHBoxLayout* trailing_layout() const { return trailing_; }
  QPushButton* auth_button() const { return auth_button_; }
  QMenu* profile_menu() const { return profile_menu_; }
  bool shows_logged_in() const { return logged_in_; }

  // How "Open my projects on site" opens its address (the system browser by default).
  void set_url_opener(std::function<void(const QUrl&)> opener) { open_url_ = std::move(opener); }

 signals:
  void login_requested();
  void logout_requested();

 public slots:
  void show_logged_in(const QString& username);
  void show_logged_out();

 private:
  void on_auth_clicked();

  services::AuthManager* auth_ = nullptr;
  QLabel* title_ = nullptr;
  QHBoxLayout* trailing_ = nullptr;
  QPushButton* auth_button_ = nullptr;
  QMenu* profile_menu_ = nullptr;
  bool logged_in_ = false;
  std::function<void(const QUrl&)> open_url_;
};

// The account button's text for a signed-in user: the name ("Profile" when empty), two spaces, "▾".
QString profile_button_text(const QString& username);

}  // namespace ldv::ui
