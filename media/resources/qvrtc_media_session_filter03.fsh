// Lookup filter 03 (sepia): the colour looked up in its 512x512 table of 8x8 tiles of
// 64 levels (tile k holds blue level k / 63, red along x, green along y), the two tiles
// around the blue level blended, and the result mixed with the input by "alpha".
varying highp vec2 textureCoordinate;
uniform sampler2D inputImageTexture;
uniform sampler2D inputImageTexture_1;
uniform lowp float alpha;
void main() {
  highp vec4 c = texture2D(inputImageTexture, textureCoordinate);
  highp float blue = c.b * 63.0;
  highp vec2 q1;
  q1.y = floor(floor(blue) / 8.0);
  q1.x = floor(blue) - q1.y * 8.0;
  highp vec2 q2;
  q2.y = floor(ceil(blue) / 8.0);
  q2.x = ceil(blue) - q2.y * 8.0;
  highp vec2 t1 = q1 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
  highp vec2 t2 = q2 * 0.125 + 0.5 / 512.0 + (0.125 - 1.0 / 512.0) * c.rg;
  highp vec4 n = mix(texture2D(inputImageTexture_1, t1), texture2D(inputImageTexture_1, t2),
                     fract(blue));
  gl_FragColor = vec4(mix(c.rgb, n.rgb, alpha), c.a);
}
