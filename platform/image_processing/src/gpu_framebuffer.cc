/*
 * Creates textures with framebuffer objects around them and recycles them by pixel size. Fetch
 * takes an idle framebuffer or makes one, and returns a shared pointer whose deleter puts it back
 * through Return when the last user lets go. The cache mutex covers only the idle map, and GL work
 * is kept outside it. Drawing and reading both go through Activate, which needs the context
 * current.
 */
#include "platform/gpu_framebuffer.h"

namespace platform::gpu {

namespace {

GLuint NewTexture(int w, int h) {
  GLuint tex = 0;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  // The default minifying filter expects mipmaps; without them this texture would be incomplete
  // and sample as black.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  return tex;
}

}  // namespace

std::shared_ptr<Framebuffer> Framebuffer::Create(Size size) {
  if (size.empty() || !ProcessingContext::Shared().UseProcessingContext()) return nullptr;
  const GLuint tex = NewTexture(size.pixel_width(), size.pixel_height());
  if (glGetError() != GL_NO_ERROR) {
    glDeleteTextures(1, &tex);
    return nullptr;
  }
  return WithTexture(size, tex);
}

std::shared_ptr<Framebuffer> Framebuffer::WithTexture(Size size, GLuint texture) {
  std::shared_ptr<Framebuffer> fb(new Framebuffer());
  fb->size_ = size;
  fb->texture_ = texture;
  return fb;
}

Framebuffer::~Framebuffer() {
  const GLuint texture = texture_, fbo = fbo_;
  // True for the emptied shell left by Fetch, which then queues no work.
  if (texture == 0 && fbo == 0) return;
  // GL objects go on the queue that owns the context; a framebuffer may be let go elsewhere.
  auto drop = [texture, fbo] {
    if (!ProcessingContext::Shared().UseProcessingContext()) return;
    if (fbo != 0) glDeleteFramebuffers(1, &fbo);
    if (texture != 0) glDeleteTextures(1, &texture);
  };
  ProcessingContext& ctx = ProcessingContext::Shared();
  if (ctx.OnProcessingQueue()) {
    drop();
  } else {
    ctx.RunAsync(drop);
  }
}

bool Framebuffer::Activate() {
  if (fbo_ == 0) {
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      glBindFramebuffer(GL_FRAMEBUFFER, 0);
      glDeleteFramebuffers(1, &fbo_);
      // Back to 0 so that a later call builds the object again.
      fbo_ = 0;
      return false;
    }
  } else {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  }
  glViewport(0, 0, size_.pixel_width(), size_.pixel_height());
  return true;
}

bool Framebuffer::ReadRgba(std::vector<uint8_t>* out) {
  if (!Activate()) return false;
  // A 6 by 4 framebuffer gives 96 bytes. The framebuffer object stays bound afterwards.
  out->resize(static_cast<size_t>(size_.pixel_width()) * size_.pixel_height() * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, size_.pixel_width(), size_.pixel_height(), GL_RGBA, GL_UNSIGNED_BYTE,
               out->data());
  return glGetError() == GL_NO_ERROR;
}

FramebufferCache::~FramebufferCache() { *alive_ = false; }

std::shared_ptr<Framebuffer> FramebufferCache::Fetch(Size size) {
  const auto key = std::make_pair(size.pixel_width(), size.pixel_height());
  std::unique_ptr<Framebuffer> fb;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      fb = std::move(it->second);
      idle_.erase(it);
    }
  }
  if (!fb) {
    std::shared_ptr<Framebuffer> made = Framebuffer::Create(size);
    if (!made) return nullptr;
    // Taken out of its plain shared_ptr so the cache's deleter owns it.
    fb.reset(new Framebuffer());
    // The swap leaves `made` with zero names, so its destructor does not delete the texture now
    // owned by `fb`.
    std::swap(fb->size_, made->size_);
    std::swap(fb->texture_, made->texture_);
    std::swap(fb->fbo_, made->fbo_);
  }
  // Sizes are doubles but the key is whole pixels, so a reused framebuffer may carry a slightly
  // different size from the one asked for.
  fb->size_ = size;
  std::weak_ptr<bool> alive = alive_;
  // The weak flag is checked before `this` is used, as a framebuffer may outlive the cache; in
  // that case `owned` simply deletes it.
  return std::shared_ptr<Framebuffer>(fb.release(), [this, alive](Framebuffer* f) {
    std::unique_ptr<Framebuffer> owned(f);
    if (auto a = alive.lock(); a && *a) Return(std::move(owned));
  });
}

void FramebufferCache::Return(std::unique_ptr<Framebuffer> fb) {
  std::unique_ptr<Framebuffer> drop;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (idle_.size() < max_idle_) {
      const auto key = std::make_pair(fb->size_.pixel_width(), fb->size_.pixel_height());
      idle_.emplace(key, std::move(fb));
      return;
    }
    // Moved out so the deletion happens after the lock is released. With a limit of 24, a
    // framebuffer returned while 24 are idle ends here.
    drop = std::move(fb);
  }
}

size_t FramebufferCache::idle() const {
  std::lock_guard<std::mutex> g(mutex_);
  return idle_.size();
}

void FramebufferCache::Purge() {
  // Declared before the lock, so it is destroyed after the unlock. Framebuffers still in use are
  // untouched and come back later.
  std::multimap<std::pair<int, int>, std::unique_ptr<Framebuffer>> dropped;
  std::lock_guard<std::mutex> g(mutex_);
  dropped.swap(idle_);
}

}  // namespace platform::gpu
