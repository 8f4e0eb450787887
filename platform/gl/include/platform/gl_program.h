// A linked OpenGL ES program from vertex and fragment text, with attribute and uniform
// locations looked up by name (and remembered). Made, used and deleted with a context of its
// share group current.
#ifndef PLATFORM_GL_INCLUDE_PLATFORM_GL_PROGRAM_H_
#define PLATFORM_GL_INCLUDE_PLATFORM_GL_PROGRAM_H_

#include <GLES3/gl3.h>

#include <map>
#include <memory>
#include <string>

namespace platform {

class GlProgram {
 public:
  // Null with the compiler's or linker's log in `error` when the text does not build.
  // `attributes` are bound to locations 0, 1, ... in order before linking.
  static std::unique_ptr<GlProgram> Create(const std::string& vertex, const std::string& fragment,
                                           std::initializer_list<const char*> attributes,
                                           std::string* error);
  ~GlProgram();
  GlProgram(const GlProgram&) = delete;
  GlProgram& operator=(const GlProgram&) = delete;

  GLuint handle() const { return program_; }
  void Use() const;
  // -1 when the program has no such active uniform or attribute.
  GLint Uniform(const std::string& name);
  GLint Attribute(const std::string& name);

 private:
  GlProgram() = default;
  GLuint program_ = 0;
  std::map<std::string, GLint> uniforms_;
  std::map<std::string, GLint> attributes_;
};

}  // namespace platform

#endif  // PLATFORM_GL_INCLUDE_PLATFORM_GL_PROGRAM_H_
