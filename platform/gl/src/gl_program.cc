/*
 * Compiles a vertex and a fragment shader, links them into a GL program and owns that program
 * until destruction. Create stops at the first stage that fails and returns null, leaving that
 * stage's log in error if one was passed. Uniform and Attribute ask GL once per name and answer
 * repeats from a map. These calls need a current context, the destructor's included.
 */
#include "platform/gl_program.h"

#include <vector>

namespace platform {

namespace {

GLuint Compile(GLenum type, const std::string& text, std::string* error) {
  GLuint shader = glCreateShader(type);
  const char* src = text.c_str();
  glShaderSource(shader, 1, &src, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint n = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &n);
  // The reported length counts the closing NUL and is 0 when there is no log; one zero byte is
  // kept then, so log.data() still reads as an empty C string.
  std::vector<char> log(static_cast<size_t>(n > 0 ? n : 1), '\0');
  glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
  if (error != nullptr) {
    *error =
        std::string(type == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader: " + log.data();
  }
  glDeleteShader(shader);
  return 0;
}

}  // namespace

std::unique_ptr<GlProgram> GlProgram::Create(const std::string& vertex, const std::string& fragment,
                                             std::initializer_list<const char*> attributes,
                                             std::string* error) {
  const GLuint vs = Compile(GL_VERTEX_SHADER, vertex, error);
  if (vs == 0) return nullptr;
  const GLuint fs = Compile(GL_FRAGMENT_SHADER, fragment, error);
  if (fs == 0) {
    glDeleteShader(vs);
    return nullptr;
  }
  std::unique_ptr<GlProgram> p(new GlProgram());
  p->program_ = glCreateProgram();
  glAttachShader(p->program_, vs);
  glAttachShader(p->program_, fs);
  GLuint index = 0;
  // Locations follow list order: {"position", "coordinate"} gives 0 and 1. A binding takes effect
  // at the next link, so this must precede glLinkProgram.
  for (const char* name : attributes) glBindAttribLocation(p->program_, index++, name);
  glLinkProgram(p->program_);
  // While attached, the shaders are only marked for deletion; GL frees them with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(p->program_, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint n = 0;
    glGetProgramiv(p->program_, GL_INFO_LOG_LENGTH, &n);
    std::vector<char> log(static_cast<size_t>(n > 0 ? n : 1), '\0');
    glGetProgramInfoLog(p->program_, static_cast<GLsizei>(log.size()), nullptr, log.data());
    if (error != nullptr) *error = std::string("link: ") + log.data();
    return nullptr;  // the destructor deletes the program
  }
  return p;
}

GlProgram::~GlProgram() {
  if (program_ != 0) glDeleteProgram(program_);
}

void GlProgram::Use() const { glUseProgram(program_); }

GLint GlProgram::Uniform(const std::string& name) {
  auto it = uniforms_.find(name);
  if (it != uniforms_.end()) return it->second;
  const GLint at = glGetUniformLocation(program_, name.c_str());
  // A -1 for an unknown name is kept too. Create links just once, so cached locations stay valid.
  uniforms_.emplace(name, at);
  return at;
}

GLint GlProgram::Attribute(const std::string& name) {
  auto it = attributes_.find(name);
  if (it != attributes_.end()) return it->second;
  const GLint at = glGetAttribLocation(program_, name.c_str());
  attributes_.emplace(name, at);
  return at;
}

}  // namespace platform
