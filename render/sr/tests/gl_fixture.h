// A GLES 2 context current on the test's thread and an off-screen view to draw into.
#ifndef RENDER_SR_TESTS_GL_FIXTURE_H_
#define RENDER_SR_TESTS_GL_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/gl_context.h"
#include "platform/gl_offscreen_view.h"

class GlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    context_ = platform::GlContext::Create(platform::GlContext::Api::kGles2, nullptr, &error);
    // A fatal failure in SetUp makes gtest skip the test body, so tests may use the context
    // without checking it.
    ASSERT_NE(context_, nullptr) << error;
    ASSERT_TRUE(context_->MakeCurrent());
  }
  // The view goes first, while the context it was made under still exists.
  void TearDown() override {
    view_.reset();
    context_.reset();
  }
  // Replaces any earlier view, so older pointers die. The fixture keeps ownership, and the result
  // is null when creation fails.
  platform::GlOffscreenView* View(int w, int h) {
    view_ = platform::GlOffscreenView::Create(w, h);
    if (view_) view_->Bind();
    return view_.get();
  }

  std::unique_ptr<platform::GlContext> context_;
  std::unique_ptr<platform::GlOffscreenView> view_;
};

#endif  // RENDER_SR_TESTS_GL_FIXTURE_H_
