// Makes PNG pictures smaller with pngquant then optipng, and JPEG pictures
// by decoding them upright and encoding them again with cjpeg.
// PNG: pngquant declines a picture it cannot make smaller at the quality
// asked for (exit 98 or 99); optipng then works losslessly on the input.
// JPEG: djpeg reads the input's ICC profile out, ffmpeg reads its EXIF
// orientation, djpeg decodes it, ffmpeg turns the picture upright (the
// output carries no orientation tag) and cjpeg encodes it with the profile
// the input had. Both reads decode an eighth of the picture.
const tools = globalThis.quenloPlatform;
const pngQuality = { high: "65-90", medium: "50-80", low: "30-65" };
const jpegQuality = { high: "85", medium: "80", low: "70" };
const isPng = (c) => c.filesParams.inputFileExtension.toLowerCase() === "png";
// pngquant's exits when it keeps nothing: larger output, quality not reached.
const declined = [98, 99];
// What the earlier stages of this attempt found out.
const found = { quantised: true, profile: true, gray: false, orientation: 1 };
// The filter that shows a picture stored with an EXIF orientation upright.
const upright = { 1: "null", 2: "hflip", 3: "hflip,vflip", 4: "vflip", 5: "transpose=0", 6: "transpose=1",
                  7: "transpose=3", 8: "transpose=2" };

export default {
  extensionMetadata() {
    return { name: "images-optimizer", version: 1, description: "Makes pictures smaller", supportedMediaType: "image" };
  },
  extensionVariables() {
    return tools.dependencyVariables(["pngquant", "optipng", "djpeg", "cjpeg", "ffmpeg"]);
  },
  checkExtensionSupportsFile(c) {
    return ["png", "jpg", "jpeg"].includes(c.filesParams.inputFileExtension.toLowerCase());
  },
  prepareExecutables(c) {
    return tools.executables(c, ["pngquant", "optipng", "djpeg", "cjpeg", "ffmpeg"]);
  },
  prepareStages(c) {
    const ext = c.filesParams.inputFileExtension;
    const out = { type: "output", nameWithExtension: c.filesParams.outputFileName + "." + ext };
    if (isPng(c))
      return {
        stages: [{ id: "quantise", executableId: "pngquant" }, { id: "deflate", executableId: "optipng" }],
        files: { quantised: { type: "temporary", nameWithExtension: "quantised.png" }, out },
      };
    return {
      stages: [{ id: "profile", executableId: "djpeg" }, { id: "orientation", executableId: "ffmpeg" },
               { id: "decode", executableId: "djpeg" }, { id: "orient", executableId: "ffmpeg" },
               { id: "encode", executableId: "cjpeg" }],
      files: {
        profile: { type: "temporary", nameWithExtension: "profile.icc" },
        thumbnail: { type: "temporary", nameWithExtension: "thumbnail.ppm" },
        decoded: { type: "temporary", nameWithExtension: "decoded.ppm" },
        upright: { type: "temporary", nameWithExtension: "upright.ppm" },
        out,
      },
    };
  },
  makeStageArgs(c) {
    const q = tools.quality(c);
    switch (c.stage.id) {
      case "quantise":
        return ["--force", "--skip-if-larger", "--quality=" + pngQuality[q], "--speed", "3", "--strip", "--output",
                c.files.quantised, "--", c.files.input];
      case "deflate":
        return ["-quiet", "-clobber", "-o2", "-strip", "all", "-out", c.files.out,
                found.quantised ? c.files.quantised : c.files.input];
      case "profile":
        return ["-scale", "1/8", "-icc", c.files.profile, "-outfile", c.files.thumbnail, c.files.input];
      case "orientation":
        return ["-hide_banner", "-nostdin", "-lowres", "3", "-noautorotate", "-i", c.files.input, "-vf",
                "metadata=mode=print", "-frames:v", "1", "-f", "null", "-"];
      case "decode":
        return ["-outfile", c.files.decoded, c.files.input];
      case "orient":
        return ["-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i", c.files.decoded, "-vf",
                upright[found.orientation], "-c:v", "ppm", "-f", "image2", "-update", "1", c.files.upright];
      default:
        return ["-quality", jpegQuality[q], "-optimize", "-progressive", ...(found.gray ? ["-grayscale"] : []),
                ...(found.profile ? ["-icc", c.files.profile] : []), "-outfile", c.files.out, c.files.upright];
    }
  },
  onNewLine(c) {
    if (tools.noteLine(c)) {
      const line = c.output.line;
      if (/no ICC profile data/.test(line)) found.profile = false;
      if (/^\s*Stream #\d+:\d+.*?: Video: mjpeg[^,]*, gray\b/.test(line)) found.gray = true;
      const orientation = /\] Orientation=\s*([1-8])\s*$/.exec(line);
      if (orientation) found.orientation = Number(orientation[1]);
    }
    return { type: "skip" };
  },
  onExit(c) {
    const output = c.output;
    if (c.stage && c.stage.id === "quantise" && output.type === "code" && declined.includes(output.code)) {
      found.quantised = false;
      return { type: "complete" };
    }
    return tools.exitResult(c);
  },
};
