// A minimal web browser for end-to-end tests: the test installs it as the desktop's http handler,
// so that an address the app hands to the system opens in a real browser engine on the test's
// display. It appends one JSON line per finished load to $LDV_TEST_BROWSER_LOG: the address, the
// title, the page's text and the screen rectangles of elements that have an id, which the test
// clicks with real pointer events.
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace {

constexpr const char* DESCRIBE_PAGE = R"JS(
(function() {
  const items = [];
  for (const element of document.querySelectorAll('[id]')) {
    const r = element.getBoundingClientRect();
    items.push({id: element.id, x: r.left + r.width / 2, y: r.top + r.height / 2});
  }
  return JSON.stringify({text: document.body ? document.body.innerText : '', elements: items});
})()
)JS";

void append_line(const QJsonObject& line) {
  const QString path = qEnvironmentVariable("LDV_TEST_BROWSER_LOG");
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::Append)) return;
  file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QWebEngineView view;
  view.setWindowTitle("E2E Browser");
  view.resize(900, 640);
  view.move(40, 40);
  QObject::connect(&view, &QWebEngineView::loadFinished, &view, [&view](bool ok) {
    view.page()->runJavaScript(QString::fromUtf8(DESCRIBE_PAGE), [&view, ok](const QVariant& result) {
      QJsonObject line = QJsonDocument::fromJson(result.toString().toUtf8()).object();
      line["ok"] = ok;
      line["url"] = view.url().toString();
      line["title"] = view.title();
      const QPoint origin = view.mapToGlobal(QPoint(0, 0));
      line["origin_x"] = origin.x();
      line["origin_y"] = origin.y();
      append_line(line);
    });
  });
  view.load(QUrl::fromUserInput(QString::fromLocal8Bit(argv[1])));
  view.show();
  return app.exec();
}
