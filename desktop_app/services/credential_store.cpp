#include "desktop_app/services/credential_store.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <utility>

#ifndef LDV_KEYRING_SERVICE
#define LDV_KEYRING_SERVICE "ludovane.app"
#endif

namespace ldv::services {

// ---- memory store ----

struct MemoryCredentialStore::Entries {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::string> values;
};

MemoryCredentialStore::MemoryCredentialStore() : entries_(std::make_shared<Entries>()) {}

bool MemoryCredentialStore::available() const { return true; }

std::optional<std::string> MemoryCredentialStore::read(const std::string& service, const std::string& account) {
  if (fail_reads_) throw CredentialStoreError("Credential store read failed (simulated)");
  std::lock_guard lock(entries_->mutex);
  const auto it = entries_->values.find({service, account});
  if (it == entries_->values.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::write(const std::string& service, const std::string& account, const std::string& value) {
  if (fail_writes_) throw CredentialStoreError("Credential store write failed (simulated)");
  std::lock_guard lock(entries_->mutex);
  entries_->values[{service, account}] = value;
}

void MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
  if (fail_writes_) throw CredentialStoreError("Credential store delete failed (simulated)");
  std::lock_guard lock(entries_->mutex);
  entries_->values.erase({service, account});
}

std::string keyring_service_name() { return LDV_KEYRING_SERVICE; }

// ---- system keyring through qtkeychain ----

namespace {

// qtkeychain jobs are asynchronous and finish through the event loop of the thread they live on
// (the Secret Service back end answers through D-Bus callbacks on that thread's main context).
// Every job of the process runs on this one thread: callers on any thread, with or without an
// event loop of their own, block on a future with a time-out instead of spinning a nested event
// loop (which would let the GUI thread re-enter its own handlers). qtkeychain also runs its jobs
// one at a time through a queue object that lives on the thread of the first job, so that thread
// must outlive every job: it stays up until the application object goes away.
class KeyringThread {
 public:
  static QObject* context() {
    std::lock_guard lock(mutex());
    if (!QCoreApplication::instance()) return nullptr;
    if (!thread_) {
      thread_ = new QThread();
      thread_->setObjectName("ldv-keyring");
      context_ = new QObject();
      context_->moveToThread(thread_);
      thread_->start();
      qAddPostRoutine(&KeyringThread::shut_down);
    }
    return context_;
  }

 private:
  static void shut_down() {
    std::lock_guard lock(mutex());
    if (!thread_) return;
    QMetaObject::invokeMethod(context_, [] { delete context_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    context_ = nullptr;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static inline QThread* thread_ = nullptr;
  static inline QObject* context_ = nullptr;
};

constexpr auto JOB_TIME_OUT = std::chrono::seconds(10);

enum class JobKind { Read, Write, Delete };

struct JobOutcome {
  QKeychain::Error error = QKeychain::NoError;
  std::string error_text;
  std::string text;
};

const char* job_verb(JobKind kind) {
  switch (kind) {
    case JobKind::Read:
      return "read from";
    case JobKind::Write:
      return "write to";
    case JobKind::Delete:
      return "delete from";
  }
  return "use";
}

// Runs one job to completion on the keyring thread. Throws CredentialStoreError when it cannot
// be run or does not finish in time; otherwise the job's own result (errors included).
JobOutcome run_job(JobKind kind, const std::string& service, const std::string& account, const std::string& value) {
  QObject* context = KeyringThread::context();
  if (!context) {
    throw CredentialStoreError(std::string("Could not ") + job_verb(kind) +
                               " the credential store: the application is not running");
  }
  auto promise = std::make_shared<std::promise<JobOutcome>>();
  std::future<JobOutcome> outcome = promise->get_future();
  const QString q_service = QString::fromStdString(service);
  const QString q_account = QString::fromStdString(account);
  const QString q_value = QString::fromStdString(value);
  QMetaObject::invokeMethod(
      context,
      [kind, promise, q_service, q_account, q_value] {
        QKeychain::Job* job = nullptr;
        switch (kind) {
          case JobKind::Read:
            job = new QKeychain::ReadPasswordJob(q_service);
            break;
          case JobKind::Write: {
            auto* write = new QKeychain::WritePasswordJob(q_service);
            write->setTextData(q_value);
            job = write;
            break;
          }
          case JobKind::Delete:
            job = new QKeychain::DeletePasswordJob(q_service);
            break;
        }
        // Deleted here when it finishes, also when the caller stopped waiting; never stored in
        // plain text when the keyring is missing.
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        job->setKey(q_account);
        QObject::connect(job, &QKeychain::Job::finished, job, [kind, promise](QKeychain::Job* done) {
          JobOutcome result;
          result.error = done->error();
          result.error_text = done->errorString().toStdString();
          if (kind == JobKind::Read && result.error == QKeychain::NoError) {
            result.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData().toStdString();
          }
          promise->set_value(std::move(result));
          done->deleteLater();
        });
        job->start();
      },
      Qt::QueuedConnection);
  if (outcome.wait_for(JOB_TIME_OUT) != std::future_status::ready) {
    throw CredentialStoreError(std::string("Could not ") + job_verb(kind) + " the credential store: timed out");
  }
  return outcome.get();
}

[[noreturn]] void fail(JobKind kind, const JobOutcome& outcome) {
  std::string message = std::string("Could not ") + job_verb(kind) + " the credential store";
  if (!outcome.error_text.empty()) message += ": " + outcome.error_text;
  throw CredentialStoreError(message);
}

class SystemCredentialStore final : public CredentialStore {
 public:
  bool available() const override {
    std::lock_guard lock(probe_mutex_);
    if (!probed_) {
      probed_ = true;
      available_ = probe();
    }
    return available_;
  }

  std::optional<std::string> read(const std::string& service, const std::string& account) override {
    const JobOutcome outcome = run_job(JobKind::Read, service, account, {});
    if (outcome.error == QKeychain::NoError) return outcome.text;
    if (outcome.error == QKeychain::EntryNotFound) return std::nullopt;
    fail(JobKind::Read, outcome);
  }

  void write(const std::string& service, const std::string& account, const std::string& value) override {
    const JobOutcome outcome = run_job(JobKind::Write, service, account, value);
    if (outcome.error != QKeychain::NoError) fail(JobKind::Write, outcome);
  }

  void remove(const std::string& service, const std::string& account) override {
    const JobOutcome outcome = run_job(JobKind::Delete, service, account, {});
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) {
      fail(JobKind::Delete, outcome);
    }
  }

 private:
  // Looking up an entry that does not exist needs no unlock prompt: it answers "not found" when a
  // keyring service is there and an error when there is none (no D-Bus session, no Secret Service).
  static bool probe() {
    try {
      const JobOutcome outcome = run_job(JobKind::Read, keyring_service_name(), "availability_probe", {});
      return outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound;
    } catch (const CredentialStoreError&) {
      return false;
    }
  }

  mutable std::mutex probe_mutex_;
  mutable bool probed_ = false;
  mutable bool available_ = false;
};

}  // namespace

std::unique_ptr<CredentialStore> make_system_credential_store() { return std::make_unique<SystemCredentialStore>(); }

}  // namespace ldv::services
