// Re-encodes a video as H.264 and AAC in an MP4 with ffmpeg.
const tools = globalThis.quenloPlatform;
const settings = {
  high: { crf: "26", audio: "128k" },
  medium: { crf: "30", audio: "96k" },
  low: { crf: "34", audio: "64k" },
};
const inputs = ["mp4", "m4v", "mov", "mkv", "webm", "avi"];
// The input's length in microseconds, from ffmpeg's "Duration:" line.
let durationUs = 0;

export default {
  extensionMetadata() {
    return { name: "video-optimizer", version: 1, description: "Makes videos smaller", supportedMediaType: "video" };
  },
  extensionVariables() {
    return tools.dependencyVariables(["ffmpeg"]);
  },
  checkExtensionSupportsFile(c) {
    return inputs.includes(c.filesParams.inputFileExtension.toLowerCase());
  },
  prepareExecutables(c) {
    return tools.executables(c, ["ffmpeg"]);
  },
  prepareStages(c) {
    return {
      stages: [{ id: "encode", executableId: "ffmpeg" }],
      files: { out: { type: "output", nameWithExtension: c.filesParams.outputFileName + ".mp4" } },
    };
  },
  makeStageArgs(c) {
    const s = settings[tools.quality(c)];
    return ["-hide_banner", "-nostdin", "-y", "-i", c.files.input, "-c:v", "libx264", "-preset", "medium",
            "-crf", s.crf, "-c:a", "aac", "-b:a", s.audio, "-movflags", "+faststart", "-progress", "pipe:1",
            "-nostats", c.files.out];
  },
  onNewLine(c) {
    if (tools.noteLine(c)) {
      const d = /^\s*Duration: (\d+):(\d\d):(\d\d(?:\.\d+)?)/.exec(c.output.line);
      if (d && durationUs === 0)
        durationUs = ((Number(d[1]) * 60 + Number(d[2])) * 60 + Number(d[3])) * 1e6;
      return { type: "skip" };
    }
    const t = /^out_time_us=(\d+)/.exec(c.output.line);
    if (!t || durationUs <= 0) return { type: "skip" };
    return { type: "progress", percentage: Math.min(100, (Number(t[1]) / durationUs) * 100) };
  },
  onExit(c) {
    return tools.exitResult(c);
  },
};
