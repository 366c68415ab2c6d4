// The render worker (see render_worker.h).
#include "pages/render_worker.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "pages/page_geometry_job.h"
#include "pages/pdfium.h"
#include "pages/render_cache_files.h"
#include "pages/render_page_png.h"

namespace karv::pages {

namespace {

// One diagnostic line in a single write, so lines of different threads do not
// interleave.
void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string tag(const WorkerContext& ctx) { return "[thread " + std::to_string(ctx.worker_index) + "] "; }

void deliver(RenderJob& job, PageReply reply) {
  // A prefetch has nobody to tell; a gone receiver drops the reply silently.
  if (job.reply) job.reply->send(std::move(reply));
}

// Serves the queue without a document: every request is answered with the
// failure that stopped the worker from opening one.
void refuse(const WorkerContext& ctx, const std::string& error) {
  for (;;) {
    PageJob job = ctx.queue->next_job();
    if (std::holds_alternative<ShutdownJob>(job)) return;
    if (auto* r = std::get_if<RenderJob>(&job)) {
      if (r->reply) r->reply->send(make_error("load failed: " + error));
    } else if (auto* g = std::get_if<GeometryJob>(&job)) {
      g->reply.send(make_error("load failed: " + error));
    }
  }
}

// Any C++ fault inside the render (an allocation failure, say) becomes a text
// instead of taking the whole host down.
PageReply guarded_render(const pdfium::Document& doc, const RenderJob& job) {
  try {
    return render_page_png(doc, job.page, job.scale, job.rotation);
  } catch (...) {
    return make_error("pdfium panicked on page " + std::to_string(job.page));
  }
}

// Returns false when the memory cache is poisoned: the worker must end, and
// the job's reply channel is dropped with it.
bool serve_render(const WorkerContext& ctx, const pdfium::Document& doc, RenderJob& job) {
  const MemCacheKey key{job.page, scale_milli(job.scale), job.rotation};
  std::optional<std::string> hit;
  {
    auto cache = ctx.mem_cache->lock();
    if (!cache) return false;
    hit = mem_cache_lookup(**cache, key);
  }
  if (hit) {
    deliver(job, std::move(*hit));
    return true;
  }
  const auto path = cache_file_path(ctx.document_cache_dir, ctx.modified_secs, job.page, job.scale, job.rotation);
  std::string png;
  if (read_cache_file(path, png)) {
    std::string copy = png;
    {
      auto cache = ctx.mem_cache->lock();
      if (!cache) return false;
      mem_cache_insert(**cache, ctx.mem_budget, key, std::move(copy));
    }
    deliver(job, std::move(png));
    return true;
  }

  PageReply rendered = guarded_render(doc, job);
  if (!rendered) {
    log_line(tag(ctx) + "render error p" + std::to_string(job.page) + ": " + rendered.error());
    deliver(job, std::move(rendered));
    return true;
  }
  store_cache_file(path, job.page, job.rotation, *rendered);
  std::string copy = *rendered;
  {
    auto cache = ctx.mem_cache->lock();
    if (!cache) return false;
    mem_cache_insert(**cache, ctx.mem_budget, key, std::move(copy));
  }
  deliver(job, std::move(rendered));
  return true;
}

void serve_geometry(const pdfium::Document& doc, GeometryJob& job) {
  PageReply reply = make_error("");
  try {
    reply = geometry_job_reply(doc, job.page);
  } catch (...) {
    reply = make_error("pdfium panicked on geometry p" + std::to_string(job.page));
  }
  job.reply.send(std::move(reply));
}

}  // namespace

void render_worker_main(WorkerContext ctx) {
  auto lib = pdfium::Library::bind(pdfium::library_path(ctx.resource_dir));
  if (!lib) {
    log_line(tag(ctx) + "pdfium bind failed: " + lib.error());
    refuse(ctx, lib.error());
    return;  // holds nothing of PDFium
  }
  // Waits, without a time-out, while any other thread of the process holds
  // PDFium; from here on this worker holds it until its queue is closed.
  (*lib)->initialise();
  // A queue closed meanwhile only has Shutdown left to give: end without
  // loading the document, which for a large damaged file can take seconds
  // that the next document's requests would spend waiting for PDFium.
  if (ctx.queue->closed()) return;
  auto doc = (*lib)->load_document(ctx.document_path);
  if (!doc) {
    log_line(tag(ctx) + "load failed: " + doc.error());
    refuse(ctx, doc.error());
    return;  // dropping the bindings shuts PDFium down and gives the right back
  }
  for (;;) {
    PageJob job = ctx.queue->next_job();
    if (std::holds_alternative<ShutdownJob>(job)) break;
    if (auto* g = std::get_if<GeometryJob>(&job)) {
      serve_geometry(*doc, *g);
    } else if (!serve_render(ctx, *doc, std::get<RenderJob>(job))) {
      break;  // poisoned memory cache: end as by an internal fault
    }
  }
  // `doc` is declared after `lib`, so the document closes before PDFium is
  // shut down and the library unloaded.
}

}  // namespace karv::pages
