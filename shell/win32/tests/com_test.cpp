// Our COM pieces for the web engine: handlers made from lambdas and the
// owning pointer, with the reference counts the engine relies on.

#include <WebView2.h>
#include <gtest/gtest.h>

#include <memory>

#include "com.hpp"

namespace shell::win32 {
namespace {

ULONG refs(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

TEST(ComHandler, CountsReferencesAnswersItsInterfacesAndDiesWithTheLastRelease) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  HRESULT seen = S_OK;
  auto handler =
      make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler>([alive, &seen](HRESULT hr) -> HRESULT {
        seen = hr;
        return E_ABORT;
      });
  alive.reset();
  ASSERT_TRUE(handler);
  EXPECT_EQ(refs(handler.get()), 1u);

  EXPECT_EQ(handler->Invoke(E_FAIL), E_ABORT);
  EXPECT_EQ(seen, E_FAIL);

  // Its own interface and IUnknown, each with a reference; nothing else.
  void* out = nullptr;
  ASSERT_EQ(handler->QueryInterface(IID_ICoreWebView2ClearBrowsingDataCompletedHandler, &out), S_OK);
  EXPECT_EQ(out, handler.get());
  auto own = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(out));
  ASSERT_EQ(handler->QueryInterface(IID_IUnknown, &out), S_OK);
  auto unknown = ComPtr<IUnknown>::adopt(static_cast<IUnknown*>(out));
  EXPECT_EQ(refs(handler.get()), 3u);
  out = &seen;
  EXPECT_EQ(handler->QueryInterface(IID_ICoreWebView2ExecuteScriptCompletedHandler, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(handler->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  // Copies share, moves hand over, put() lets go of what was held.
  ComPtr<ICoreWebView2ClearBrowsingDataCompletedHandler> copy = handler;
  EXPECT_EQ(refs(handler.get()), 4u);
  auto moved = std::move(copy);
  EXPECT_FALSE(copy);
  EXPECT_EQ(refs(handler.get()), 4u);
  moved.put();
  EXPECT_FALSE(moved);
  EXPECT_EQ(refs(handler.get()), 3u);
  EXPECT_FALSE(handler.query<ICoreWebView2ExecuteScriptCompletedHandler>());

  own.reset();
  unknown.reset();
  EXPECT_FALSE(watch.expired());
  handler.reset();
  EXPECT_TRUE(watch.expired()) << "the last Release frees the handler and what its lambda holds";
}

}  // namespace
}  // namespace shell::win32
