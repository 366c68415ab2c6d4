// Document services and the render commands, end to end with real workers:
// caches on disk and in memory, order of service, closing while requests
// wait, refusal modes, hung paths, poisoned locks and failed thread starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/json_writer.h"
#include "base/unique_fd.h"
#include "fifo.h"
#include "lease.h"
#include "pages/document_service.h"
#include "pages/page_info_watchdog.h"
#include "pages/pdfium.h"
#include "pages/render_cache_files.h"
#include "pages/render_commands.h"
#include "pdf_writer.h"
#include "png_reader.h"
#include "service_host.h"
#include "test_support.h"

namespace karv::pages {
namespace {

namespace fs = std::filesystem;

template <class Pred>
bool wait_until(Pred pred) {
  for (int i = 0; i < 30000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
    out.insert(it->path().filename().string());
  return out;
}

class RenderService : public ::testing::Test {
 protected:
  explicit RenderService(fs::path resources = test::build_dir()) : h(std::move(resources)) {
    test::PdfWriter w;
    for (int i = 0; i < 4; ++i) w.add_page(612, 792, test::ops::filled_rect(0, 0, 100, 100, 1, 0, 0));
    doc = (h.dir / "drawings dir" / "set 1.pdf").string();
    fs::create_directories(fs::path(doc).parent_path());
    test::write_file(doc, w.build());
  }
  AppState& state() { return *h.state; }
  std::shared_ptr<JobQueue> queue_of(const std::string& path) { return *document_service(state(), path); }
  std::size_t service_count() { return state().services.lock().value()->size(); }
  fs::path level2(const std::string& path) {
    return state().cache_dir / document_dir_name(path) / std::to_string(modified_secs(path));
  }
  // A render on its own thread, as the blocking pool runs it.
  std::future<Result<std::string>> render_async(const std::string& path, std::uint32_t page, float scale = 1.5f,
                                                std::int32_t rotation = 0) {
    return std::async(std::launch::async,
                      [this, path, page, scale, rotation] { return render_page(state(), path, page, scale, rotation); });
  }

  test::ServiceHost h;  // closes every service so that the next test can have PDFium
  std::string doc;
};

TEST_F(RenderService, RendersThroughTheCommandTableAndCachesOnDiskAndInMemory) {
  const std::string args = R"({"path":")" + doc + R"(","pageIndex":0,"scale":1.5,"rotation":0})";
  Reply r = h.call("render_page", args);
  ASSERT_EQ(r.kind, Reply::Kind::Bytes) << r.body;
  auto png = test::decode_png(r.body);
  ASSERT_TRUE(png.ok) << png.error;
  EXPECT_EQ(png.width, 918u);
  EXPECT_EQ(png.height, 1188u);

  const fs::path dir = level2(doc);
  EXPECT_EQ(names(dir), std::set<std::string>{"p0_1500_r0.png"});
  EXPECT_EQ(test::read_file(dir / "p0_1500_r0.png"), r.body);

  // 1.5004 shares scale_milli 1500: the same bytes, from memory even once
  // the file is gone.
  fs::remove(dir / "p0_1500_r0.png");
  auto again = render_page(state(), doc, 0, 1.5004f, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, r.body);
  EXPECT_FALSE(fs::exists(dir / "p0_1500_r0.png"));

  EXPECT_EQ(h.call("clear_render_cache", R"({"path":")" + doc + R"("})").body, "null");
  EXPECT_EQ(service_count(), 0u);
  EXPECT_EQ(h.call("clear_render_cache", R"({"path":"/never/opened.pdf"})").body, "null");
}

TEST_F(RenderService, AnswersFromAFileLeftByAnEarlierService) {
  const fs::path file = cache_file_path(state().cache_dir / document_dir_name(doc), modified_secs(doc), 2, 1.5f, 0);
  fs::create_directories(file.parent_path());
  const std::string earlier = std::string("\x89PNG\r\n\x1a\n", 8) + "an earlier run's picture" +
                              std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  test::write_file(file, earlier);
  auto r = render_page(state(), doc, 2, 1.5f, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, earlier);
}

// A file under the final name that is not a whole PNG (a write cut short by
// a power loss) is no answer: the page is rendered again and the file mended.
TEST_F(RenderService, ADamagedCacheFileIsRenderedAfresh) {
  auto first = render_page(state(), doc, 1, 1.5f, 0);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string whole = *first;
  ASSERT_TRUE(close_document_service(state(), doc).ok());
  const fs::path file = level2(doc) / "p1_1500_r0.png";
  for (const std::string& damaged : {std::string(), whole.substr(0, whole.size() / 2), std::string(64, '\0')}) {
    SCOPED_TRACE(damaged.size());
    test::write_file(file, damaged);
    auto r = render_page(state(), doc, 1, 1.5f, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == whole) << r->size() << " bytes";
    EXPECT_TRUE(test::read_file(file) == whole);
    ASSERT_TRUE(close_document_service(state(), doc).ok());  // a new service has an empty memory cache
  }
}

// A huge file at a page's cache name (a damaged file system, or anything else
// that writes there) is no answer and is never held in memory: the page is
// rendered again and the file replaced. Each case runs in a child process, so
// that a render that ends the program fails the case instead of the run.
TEST_F(RenderService, AHugeFileAtACacheNameIsRenderedAfreshWithoutReadingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<bool(const fs::path&, const std::string& whole)> make;
  };
  constexpr off_t kTiB = off_t(1) << 40;
  const Case cases[] = {
      // truncate -s 1T over the rendered page: a PNG's start, zeros after it
      {"the page's PNG grown to 1 TiB",
       [](const fs::path& p, const std::string&) { return ::truncate(p.c_str(), kTiB) == 0; }},
      // only its size tells that no render made it
      {"1 TiB with a PNG's two ends",
       [](const fs::path& p, const std::string& whole) {
         karv::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
         return fd && ::ftruncate(fd.get(), kTiB) == 0 && ::pwrite(fd.get(), whole.data(), 8, 0) == 8 &&
                ::pwrite(fd.get(), whole.data() + whole.size() - 12, 12, kTiB - 12) == 12;
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          // The child ends without running destructors (detached workers
          // may still run), so it removes what it made itself.
          auto leave = [&](int code) {
            (void)close_document_service(state(), doc);
            std::error_code ec;
            fs::remove_all(h.dir.path(), ec);
            std::_Exit(code);
          };
          auto fail = [&](const std::string& why) {
            std::fprintf(stderr, "%s: %s\n", c.what, why.c_str());
            std::fflush(stderr);
            leave(1);
          };
          auto first = render_page(state(), doc, 3, 1.5f, 0);
          if (!first.ok()) fail("first render: " + first.error());
          const std::string whole = *first;
          if (!close_document_service(state(), doc).ok()) fail("close");  // empties the memory cache
          const fs::path file = level2(doc) / "p3_1500_r0.png";
          if (!c.make(file, whole)) fail(std::string("making the file: ") + std::strerror(errno));
          struct rusage before {};
          ::getrusage(RUSAGE_SELF, &before);
          auto again = render_page(state(), doc, 3, 1.5f, 0);
          struct rusage after {};
          ::getrusage(RUSAGE_SELF, &after);
          if (!again.ok()) fail("second render: " + again.error());
          if (*again != whole) fail("another picture: " + std::to_string(again->size()) + " bytes");
          if (fs::file_size(file) != whole.size() || test::read_file(file) != whole) fail("the file was not replaced");
          // ru_maxrss is in KiB: a normal render of this page peaks far below.
          const long grown_kib = after.ru_maxrss - before.ru_maxrss;
          if (grown_kib > 64 * 1024) fail("peak memory grew by " + std::to_string(grown_kib) + " KiB");
          leave(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.what;
  }
}

// Two files whose paths read alike once mapped to a folder name, changed in
// the same second (as files unpacked from one archive are), each show their
// own sheet.
TEST_F(RenderService, DocumentsWhosePathsMapAlikeNeverShareCachedPages) {
  const fs::path folder = h.dir / "alike";
  fs::create_directories(folder);
  struct Sheet {
    std::string path;
    float r, g, b;
    std::uint32_t pixel;
  };
  const Sheet sheets[] = {{(folder / "x y.pdf").string(), 1, 0, 0, 0xff0000ff},
                          {(folder / "x_y.pdf").string(), 0, 0, 1, 0x0000ffff}};
  for (const Sheet& s : sheets) {
    test::PdfWriter w;
    w.add_page(100, 100, test::ops::filled_rect(0, 0, 100, 100, s.r, s.g, s.b));
    test::write_file(s.path, w.build());
    utimbuf t{1500000000, 1500000000};
    ASSERT_EQ(::utime(s.path.c_str(), &t), 0);
  }
  for (const Sheet& s : sheets) {
    SCOPED_TRACE(s.path);
    auto r = render_page(state(), s.path, 0, 1.0f, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    auto png = test::decode_png(*r);
    ASSERT_TRUE(png.ok) << png.error;
    EXPECT_EQ(png.pixel(png.width / 2, png.height / 2), s.pixel);
    ASSERT_TRUE(close_document_service(state(), s.path).ok());  // gives PDFium to the next document
  }
  EXPECT_NE(level2(sheets[0].path), level2(sheets[1].path));
}

// A document deep in a project folder, its path well past 255 bytes, still
// gets its pages cached on disk.
TEST_F(RenderService, ADocumentInADeepFolderIsCachedOnDisk) {
  fs::path folder = h.dir.path();
  for (int i = 0; i < 3; ++i)
    folder /= "a long folder name of a project, level " + std::to_string(i) + std::string(60, '_');
  fs::create_directories(folder);
  const std::string deep = (folder / "set 1.pdf").string();
  ASSERT_GT(deep.size(), 255u);
  fs::copy_file(doc, deep);
  auto r = render_page(state(), deep, 0, 1.5f, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(test::read_file(level2(deep) / "p0_1500_r0.png") == *r);
}

TEST_F(RenderService, KeepsTheNewestOtherScaleAndBothRotationKeys) {
  for (float s : {1.5f, 2.0f, 2.5f}) ASSERT_TRUE(render_page(state(), doc, 0, s, 0).ok());
  auto m90 = render_page(state(), doc, 0, 1.5f, -90);
  auto p270 = render_page(state(), doc, 0, 1.5f, 270);
  ASSERT_TRUE(m90.ok() && p270.ok());
  EXPECT_EQ(test::decode_png(*m90).rgba, test::decode_png(*p270).rgba);
  EXPECT_EQ(names(level2(doc)), (std::set<std::string>{"p0_2000_r0.png", "p0_2500_r0.png", "p0_1500_r-90.png",
                                                       "p0_1500_r270.png"}));
}

TEST_F(RenderService, APageRequestGoesBeforeAndDropsWaitingPrefetches) {
  std::unique_lock pdfium(pdfium::pdfium_session_lock());  // the workers wait for PDFium
  ASSERT_TRUE(prefetch_pages(state(), doc, {0, 1, 1}, 1.5f, 0).ok());
  auto q = queue_of(doc);
  EXPECT_EQ(q->size(), 3u);  // repeats stay
  auto r = render_async(doc, 3);
  ASSERT_TRUE(wait_until([&] { return q->size() == 1; }));
  pdfium.unlock();
  auto got = r.get();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(names(level2(doc)), std::set<std::string>{"p3_1500_r0.png"});
}

TEST_F(RenderService, ClosingDropsWaitingRendersButAnswersTheOneInHand) {
  std::unique_lock pdfium(pdfium::pdfium_session_lock());
  auto waiting = render_async(doc, 1);
  auto q = queue_of(doc);
  ASSERT_TRUE(wait_until([&] { return q->size() == 1; }));
  ASSERT_TRUE(clear_render_cache(state(), doc).ok());
  auto dropped = waiting.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error(), "render worker dropped response");
  pdfium.unlock();

  // A job a worker has taken is answered although the service closes.
  pdfium.lock();
  auto in_hand = render_async(doc, 2, 4.0f);
  auto q2 = queue_of(doc);
  ASSERT_TRUE(wait_until([&] { return q2->size() == 1; }));
  pdfium.unlock();
  ASSERT_TRUE(wait_until([&] { return q2->size() == 0; }));
  ASSERT_TRUE(clear_render_cache(state(), doc).ok());
  auto answered = in_hand.get();
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_TRUE(test::decode_png(*answered).ok);
}

TEST_F(RenderService, AMissingFileIsRefusedWithLoadFailedForEveryRequest) {
  const std::string missing = (h.dir / "gone.pdf").string();
  testing::internal::CaptureStderr();
  std::unique_lock pdfium(pdfium::pdfium_session_lock());
  auto a = render_async(missing, 0), b = render_async(missing, 1);
  auto q = queue_of(missing);
  ASSERT_TRUE(wait_until([&] { return q->size() == 2; }));
  pdfium.unlock();
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("load failed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("IoError"), std::string::npos) << r.error();
  }
  ASSERT_TRUE(clear_render_cache(state(), missing).ok());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] load failed: PdfiumError {"), std::string::npos) << err;
  EXPECT_EQ(err.rfind("[thread ", 0), 0u) << err;
  // The service started with modification time 0 and wrote nothing.
  EXPECT_FALSE(fs::exists(state().cache_dir / document_dir_name(missing)));
}

TEST_F(RenderService, AFifoForADocumentIsRefusedAtOnceByEveryCommand) {
  struct Case {
    const char* command;
    std::string more_args;
    const char* starts;
  };
  const Case cases[] = {
      {"render_page", R"(,"pageIndex":0,"scale":1.5,"rotation":0)", "load failed: PdfiumError {"},
      {"get_page_geometry", R"(,"pageIndex":0)", "load failed: PdfiumError {"},
      {"get_page_info", "", "PdfiumError {"},
  };
  for (const auto& c : cases) {
    // Opening it for reading would wait for a writer while holding PDFium.
    test::Fifo fifo(h.dir / (std::string(c.command) + ".pdf"));
    const std::string args = R"({"path":)" + json::quote(fifo.path()) + c.more_args + "}";
    auto reply = fifo.within(std::chrono::seconds(30), [&] {
      // The geometry wait may run out before a new worker has bound PDFium
      // on a loaded machine; the service stays, so ask again.
      for (int i = 0;; ++i) {
        Reply r = h.call(c.command, args);
        if (r.body != "geometry timeout" || i == 10) return r;
      }
    });
    if (!reply) {
      ADD_FAILURE() << c.command << ": still waiting after 30 s";
    } else {
      EXPECT_EQ(reply->kind, Reply::Kind::Error) << c.command;
      EXPECT_EQ(reply->body.rfind(c.starts, 0), 0u) << c.command << ": " << reply->body;
      EXPECT_NE(reply->body.find("kind: IoError"), std::string::npos) << c.command << ": " << reply->body;
      EXPECT_NE(reply->body.find("(os error 29)"), std::string::npos) << c.command << ": " << reply->body;
    }
    EXPECT_FALSE(h.hung(fifo.path())) << c.command;
    // A refusing worker keeps PDFium until its service closes, as the page
    // has it closed after a failure.
    ASSERT_TRUE(clear_render_cache(state(), fifo.path()).ok());
  }
}

// A document under a file server's lease is served once the holder gives
// the lease back, by every command that opens it; it is no load failure,
// and the path does not count as hung.
TEST_F(RenderService, ALeasedDocumentIsServedOnceTheLeaseIsGivenBack) {
  struct Case {
    const char* command;
    std::string more_args;
  };
  const Case cases[] = {
      {"render_page", R"(,"pageIndex":0,"scale":1.5,"rotation":0)"},
      {"get_page_geometry", R"(,"pageIndex":0)"},
      {"get_page_info", ""},
  };
  for (const auto& c : cases) {
    const std::string path = h.write(std::string(c.command) + ".pdf", test::read_file(doc));
    test::WriteLease lease(path, std::chrono::milliseconds(300));
    if (!lease.held()) GTEST_SKIP() << "no leases here: " << lease.why_not();
    const std::string args = R"({"path":)" + json::quote(path) + c.more_args + "}";
    auto reply = std::async(std::launch::async, [&] {
      for (int i = 0;; ++i) {
        Reply r = h.call(c.command, args);
        if (r.body != "geometry timeout" || i == 10) return r;
      }
    });
    // The holder gives the lease back 0.3 s after it is asked, at most 20 s
    // after it took it.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.command;
    const Reply r = reply.get();
    EXPECT_NE(r.kind, Reply::Kind::Error) << c.command << ": " << r.body;
    if (r.kind == Reply::Kind::Bytes) {
      EXPECT_TRUE(test::decode_png(r.body).ok) << c.command;
    }
    EXPECT_TRUE(lease.asked()) << c.command;
    EXPECT_FALSE(h.hung(path)) << c.command;
    ASSERT_TRUE(clear_render_cache(state(), path).ok());
  }
}

TEST(RenderServiceWithoutPdfium, ALibraryThatCannotBeBoundIsRefusedWithLoadFailed) {
  test::TempDir empty;
  test::TestHost h(empty.path());
  const std::string path = (h.dir / "a.pdf").string();
  testing::internal::CaptureStderr();
  auto r = render_page(*h.state, path, 0, 1.5f, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("load failed: PdfiumError {", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("LibraryLoadError"), std::string::npos) << r.error();
  EXPECT_TRUE(prefetch_pages(*h.state, path, {0, 1}, 1.5f, 0).ok());
  ASSERT_TRUE(clear_render_cache(*h.state, path).ok());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] pdfium bind failed: PdfiumError {"), std::string::npos) << err;
}

TEST_F(RenderService, APrefetchThatFailsOnlyPrintsItsError) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(prefetch_pages(state(), doc, {99}, 1.5f, 0).ok());
  auto q = queue_of(doc);
  ASSERT_TRUE(wait_until([&] { return q->size() == 0; }));
  auto r = render_page(state(), doc, 99, 1.5f, 0);  // served after the prefetch
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("PageIndexOutOfRange"), std::string::npos);
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("render error p99: PdfiumError", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << err;
}

TEST_F(RenderService, HungPathsAreRefusedWithoutAService) {
  state().hung_paths.lock().value()->insert(doc);
  auto r = render_page(state(), doc, 0, 1.5f, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "pdfium_hung");
  EXPECT_TRUE(prefetch_pages(state(), doc, {0, 1}, 1.5f, 0).ok());
  EXPECT_EQ(service_count(), 0u);
}

TEST_F(RenderService, PoisonedLocksFailWithTheirText) {
  try {
    auto g = state().hung_paths.lock();
    throw std::runtime_error("fault while holding hung_paths");
  } catch (const std::runtime_error&) {
  }
  auto r = render_page(state(), doc, 0, 1.5f, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  auto p = prefetch_pages(state(), doc, {0}, 1.5f, 0);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "poisoned lock: another task failed inside");

  test::TestHost other;
  try {
    auto g = other.state->services.lock();
    throw std::runtime_error("fault while holding services");
  } catch (const std::runtime_error&) {
  }
  auto r2 = render_page(*other.state, doc, 0, 1.5f, 0);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "poisoned lock: another task failed inside");
  auto c = clear_render_cache(*other.state, doc);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "poisoned lock: another task failed inside");
}

TEST_F(RenderService, PrefetchWithNoPagesStartsTheService) {
  ASSERT_TRUE(prefetch_pages(state(), doc, {}, 1.5f, 0).ok());
  EXPECT_EQ(service_count(), 1u);
}

TEST_F(RenderService, AChangedFileGetsAFreshCacheLevelAfterClosing) {
  ASSERT_TRUE(render_page(state(), doc, 0, 1.5f, 0).ok());
  const fs::path first = level2(doc);
  ASSERT_TRUE(clear_render_cache(state(), doc).ok());
  utimbuf t{1000000000, 1000000000};
  ASSERT_EQ(::utime(doc.c_str(), &t), 0);
  ASSERT_TRUE(render_page(state(), doc, 0, 1.5f, 0).ok());
  EXPECT_TRUE(fs::exists(first / "p0_1500_r0.png"));
  EXPECT_TRUE(fs::exists(state().cache_dir / document_dir_name(doc) / "1000000000" / "p0_1500_r0.png"));
}

// Workers that report their end, on a host that binds the stand-in PDFium
// (tests/pages/fake_pdfium.cpp), whose count of loads stays readable while
// the test holds the library.
struct SlowLoadHost : test::ServiceHost {
  SlowLoadHost() : test::ServiceHost(test::build_dir() / "fake-pdfium") {
    fake_ = ::dlopen(pdfium::library_path(state->resource_dir).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (fake_) loads_ = reinterpret_cast<int (*)()>(::dlsym(fake_, "fake_pdfium_loads"));
  }
  ~SlowLoadHost() {
    if (fake_) ::dlclose(fake_);
  }
  int loads() const { return loads_ ? loads_() : -1; }

  Result<std::shared_ptr<JobQueue>> start(const std::string& path, unsigned workers) {
    const WorkerSpawner spawn = [this](WorkerContext ctx) {
      auto done = std::make_shared<std::promise<void>>();
      ended.push_back(done->get_future());
      return std::thread([ctx = std::move(ctx), done]() mutable {
        render_worker_main(std::move(ctx));
        done->set_value();
      });
    };
    return document_service(*state, path, workers, spawn);
  }
  std::vector<std::future<void>> ended;  // filled under the `services` lock

 private:
  void* fake_ = nullptr;
  int (*loads_)() = nullptr;
};

TEST(RenderServiceClosing, WorkersThatGetPdfiumAfterTheCloseEndWithoutLoading) {
  SlowLoadHost h;
  ASSERT_NE(h.loads(), -1) << "no stand-in PDFium in " << h.state->resource_dir;
  // Each load takes 2 s, as PDFium's repair of a large damaged file may.
  const auto slow = h.write("slow.pdf", "%slow-load 2000\n");
  const auto next = h.write("next.pdf", "%PDF-1.7\n");
  ASSERT_TRUE(h.start(slow, 4).ok());
  // One worker has loaded the document and serves it; three wait for PDFium.
  ASSERT_TRUE(h.geometry_when_ready(slow, 0).ok());
  EXPECT_EQ(h.loads(), 1);

  ASSERT_TRUE(close_document_service(*h.state, slow).ok());
  // The next document's page information waits behind the three for PDFium:
  // had they loaded the closed document, that would have taken 6 s.
  auto info = watch_page_info(*h.state, next, page_info_worker, std::chrono::seconds(3));
  EXPECT_TRUE(info.ok()) << info.error();
  EXPECT_FALSE(h.hung(next));
  for (auto& f : h.ended) f.wait();
  EXPECT_EQ(h.loads(), 2) << "the closed document was loaded again";
}

TEST(DocumentService, WorkerCountFromTheProcessorCount) {
  EXPECT_EQ(worker_count(8), 4u);
  EXPECT_EQ(worker_count(64), 4u);
  EXPECT_EQ(worker_count(7), 3u);
  EXPECT_EQ(worker_count(0), 3u);
}

TEST(DocumentService, StartsOncePerPathTextWithNumberedWorkers) {
  test::TestHost h;
  std::mutex mu;
  std::vector<WorkerContext> seen;
  const WorkerSpawner record = [&](WorkerContext ctx) {
    std::lock_guard lock(mu);
    seen.push_back(ctx);
    return std::thread([] {});  // no worker: only the context is looked at
  };
  auto q1 = document_service(*h.state, "C:/d/a b.pdf", 4, record);
  auto q1b = document_service(*h.state, "C:/d/a b.pdf", 4, record);
  auto q2 = document_service(*h.state, "C:\\d\\a b.pdf", 3, record);
  ASSERT_TRUE(q1.ok() && q1b.ok() && q2.ok());
  EXPECT_EQ(*q1, *q1b);
  EXPECT_NE(*q1, *q2);
  ASSERT_EQ(seen.size(), 7u);
  for (unsigned i = 0; i < 7; ++i) {
    const auto& c = seen[i];
    EXPECT_EQ(c.worker_index, i < 4 ? i : i - 4);
    EXPECT_EQ(c.modified_secs, 0u);  // no such file
    EXPECT_EQ(c.mem_budget, 536870912u);
    EXPECT_EQ(c.resource_dir, h.state->resource_dir);
    EXPECT_EQ(c.mem_cache, seen[i < 4 ? 0 : 4].mem_cache);
  }
  EXPECT_EQ(seen[0].document_cache_dir, h.state->cache_dir / document_dir_name("C:/d/a b.pdf"));
  // Two path texts are two files here (a backslash is part of a name), so
  // each has a cache directory of its own.
  EXPECT_EQ(seen[4].document_cache_dir, h.state->cache_dir / document_dir_name("C:\\d\\a b.pdf"));
  EXPECT_NE(seen[0].document_cache_dir, seen[4].document_cache_dir);
  EXPECT_EQ(seen[4].document_path, "C:\\d\\a b.pdf");
  EXPECT_NE(seen[0].mem_cache, seen[4].mem_cache);
  (void)close_document_service(*h.state, "C:/d/a b.pdf");
  (void)close_document_service(*h.state, "C:\\d\\a b.pdf");
}

TEST(DocumentService, AFailedThreadStartEndsTheWorkersAlreadyStarted) {
  test::TestHost h;
  std::vector<std::future<void>> ended;
  const WorkerSpawner fail_third = [&](WorkerContext ctx) {
    if (ctx.worker_index == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    auto done = std::make_shared<std::promise<void>>();
    ended.push_back(done->get_future());
    return std::thread([ctx = std::move(ctx), done]() mutable {
      render_worker_main(std::move(ctx));
      done->set_value();
    });
  };
  auto q = document_service(*h.state, (h.dir / "x.pdf").string(), 4, fail_third);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error(), "failed to spawn thread");
  EXPECT_EQ(h.state->services.lock().value()->size(), 0u);
  ASSERT_EQ(ended.size(), 2u);
  for (auto& f : ended) f.wait();  // both end: their queue was closed
}

}  // namespace
}  // namespace karv::pages
