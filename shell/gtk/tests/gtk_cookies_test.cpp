// The engine's answers about cookies: whether it kept one it was given,
// and its replies to deleting a cookie's copies, a failed one among them.

#include <gtest/gtest.h>

#include <future>

#include "gtk_harness.hpp"
#include "view.hpp"

namespace shell::gtk {
namespace {

using conformance::GtkHarness;

// Each cookie through the native steps, as the restore gives them, and the
// engine's answer for it.
std::vector<std::string> add_answered(const App& app,
                                      const std::vector<std::pair<std::string, std::string>>& cookies) {
  // Needs at least one cookie, as only the last answer sends the result. The calling thread blocks
  // further down until it comes.
  auto [tx, rx] = one_shot<Result<std::vector<std::string>>>(app.clock());
  // The callbacks below are copied and outlive this step, so they share the sender, the answers
  // and the counter instead of referring to locals.
  auto sender = std::make_shared<OneShotSender<Result<std::vector<std::string>>>>(std::move(tx));
  auto posted = app.get_window("main")->webview()->with_native([=](NativeWebView& native) {
    auto manager = native.cookie_manager();
    if (!manager) return sender->send(manager.error_value());
    auto answers = std::make_shared<std::vector<std::string>>(cookies.size());
    // Set to the full number before the first request, so an early answer cannot bring it to zero
    // while others are still to be asked for.
    auto left = std::make_shared<std::size_t>(cookies.size());
    for (std::size_t i = 0; i < cookies.size(); ++i) {
      auto cookie = (*manager)->create_cookie(cookies[i].first, "v", cookies[i].second, "/");
      if (!cookie) return sender->send(cookie.error_value());
      (void)(*cookie)->set_expires(static_cast<double>(unix_seconds(app.clock()->now()) + 86400));
      (*manager)->add_or_update_cookie_answered(**cookie, [=](Result<void> r) {
        (*answers)[i] = cookies[i].first + (r ? " kept" : " refused: " + r.error());
        if (--*left == 0) sender->send(*answers);
      });
    }
  });
  // A failure comes back as a single line with its stage in front, so that the caller's comparison
  // prints what went wrong.
  if (!posted) return {"post: " + posted.error()};
  auto got = rx.recv_for(std::chrono::seconds(20));
  if (!got) return {"wait: " + got.error()};
  if (!*got) return {got->error()};
  return **got;
}

// The refused cookie, set for the bare suffix .com, stands between two good ones. This shows that
// a refusal changes neither the answers nor the order of its neighbours.
TEST(EngineCookies, ACookieTheStoreDropsIsAnsweredAsRefused) {
  GtkHarness h;
  auto app = std::make_shared<App>();
  h.start([&] {
    Builder builder(h.backend());
    builder.setup([&](App& a) -> Result<void> {
      *app = a;
      WindowDesc desc;
      desc.label = "main";
      desc.url = WindowUrl::external(h.page_url("/first"));
      desc.visible = false;
      auto w = a.create_window(std::move(desc));
      return w ? success() : Result<void>(w.error_value());
    });
    auto built = builder.build(AppContext{"Cookie test", "1.0.0", "test.shell.cookies"});
    if (!built) return 101;
    return built->run([](App&, RunEvent&) {});
  });
  std::promise<std::vector<std::string>> answered;
  auto worker = app->spawn("cookies", [&] {
    answered.set_value(
        add_answered(*app, {{"kept", "127.0.0.1"}, {"public", ".com"}, {"also-kept", "www.ostrum.com"}}));
  });
  ASSERT_TRUE(worker);
  auto answers = answered.get_future();
  // Longer than the 20 seconds inside add_answered(), so a lost answer shows up as its "wait:"
  // line and not as a bare timeout here.
  ASSERT_EQ(answers.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(answers.get(),
            (std::vector<std::string>{"kept kept", "public refused: the engine did not keep the cookie",
                                      "also-kept kept"}));
  app->exit(0);
  EXPECT_EQ(h.wait_exit(), 0);
}

// Plays the engine's part: a finished task is handed to the real callback without any cookie being
// deleted. The callback does not run here but from the main context, which the test has to turn.
void reply(WebKitCookieManager* manager, CookieDeletion* deletion, const char* failure) {
  GTask* task = g_task_new(manager, nullptr, &cookie_copy_deleted, deletion);
  if (failure) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", failure);
  } else {
    g_task_return_boolean(task, TRUE);
  }
  // Drops only this function's reference; the task stays alive until its callback has been
  // delivered.
  g_object_unref(task);
}

TEST(CookieDeletion, AFailedCopyAnswersWithItsErrorOnce) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
  auto clock = make_system_clock();
  struct Row {
    std::vector<const char*> replies;  // null: the copy was deleted
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {{nullptr, nullptr}, std::nullopt},
      {{"the store is gone"}, "the store is gone"},
      {{nullptr, "first", "second"}, "first"},
  };
  for (const auto& row : rows) {
    auto [tx, rx] = one_shot<Result<bool>>(clock);
    // The count must equal the number of replies queued below. The object is handed to the
    // callbacks, and the test does not free it.
    auto* deletion = new CookieDeletion{std::make_shared<OneShotSender<Result<bool>>>(std::move(tx)),
                                        manager,
                                        Cookie{},
                                        static_cast<int>(row.replies.size()),
                                        {}};
    for (const char* r : row.replies) reply(manager, deletion, r);
    // Runs every callback that is ready without blocking. With the replies {deleted, "first",
    // "second"} all three have run before the answer is read, and it must be "first".
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto answer = rx.recv_for(std::chrono::seconds(5));
    // The outer result says whether an answer came at all; the inner one is the outcome of the
    // deletion.
    ASSERT_TRUE(answer) << answer.error();
    if (row.failure) {
      ASSERT_FALSE(*answer);
      EXPECT_EQ(answer->error(), *row.failure);
    } else {
      EXPECT_TRUE(*answer);
    }
  }
  // The manager belongs to the context, so only the context is released.
  g_object_unref(context);
}

}  // namespace
}  // namespace shell::gtk
