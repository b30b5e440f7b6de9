// Re-encodes a video as H.264 and AAC in an MP4 with ffmpeg: 8-bit 4:2:0 at
// the High profile, which every browser, phone and hardware decoder plays.
// A first run of ffmpeg reads the input's streams: an HDR picture is
// tone-mapped to SDR BT.709, and AAC audio that is small enough is copied.
const tools = globalThis.quenloPlatform;
const settings = {
  high: { crf: "26", audio: "128k", audioKbps: 128 },
  medium: { crf: "30", audio: "96k", audioKbps: 96 },
  low: { crf: "34", audio: "64k", audioKbps: 64 },
};
const inputs = ["mp4", "m4v", "mov", "mkv", "webm", "avi"];
// 4:2:0 needs even sizes: an odd last row or column is dropped.
const even = "crop=trunc(iw/2)*2:trunc(ih/2)*2";
// PQ or HLG to SDR: linear light, BT.709 primaries, a filmic curve, then
// BT.709 transfer and matrix in TV range.
const toneMap = "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0," +
                "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
// The input's length in microseconds, from ffmpeg's "Duration:" line.
let durationUs = 0;
// What the probe read from the first video and audio streams.
const input = { hdr: false, audioCodec: "", audioKbps: 0, seenVideo: false, seenAudio: false };

function readStream(line) {
  const stream = /^\s*Stream #\d+:\d+.*?: (Video|Audio): (.*)$/.exec(line);
  if (!stream) return;
  if (stream[1] === "Video" && !input.seenVideo) {
    input.seenVideo = true;
    input.hdr = /smpte2084|arib-std-b67/.test(stream[2]);
  } else if (stream[1] === "Audio" && !input.seenAudio) {
    input.seenAudio = true;
    input.audioCodec = stream[2].split(/[\s,(]/)[0];
    const rate = /(\d+) kb\/s/.exec(stream[2]);
    input.audioKbps = rate ? Number(rate[1]) : 0;
  }
}

function audioArgs(s) {
  if (input.audioCodec === "aac" && input.audioKbps > 0 && input.audioKbps <= s.audioKbps) return ["-c:a", "copy"];
  return ["-c:a", "aac", "-b:a", s.audio];
}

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
      stages: [{ id: "probe", executableId: "ffmpeg" }, { id: "encode", executableId: "ffmpeg" }],
      files: { out: { type: "output", nameWithExtension: c.filesParams.outputFileName + ".mp4" } },
    };
  },
  makeStageArgs(c) {
    // One decoded frame is enough to read the streams.
    if (c.stage.id === "probe")
      return ["-hide_banner", "-nostdin", "-i", c.files.input, "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"];
    const s = settings[tools.quality(c)];
    const picture = input.hdr
      ? ["-vf", toneMap + "," + even, "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"]
      : ["-vf", even];
    return ["-hide_banner", "-nostdin", "-y", "-i", c.files.input, ...picture, "-c:v", "libx264", "-preset", "medium",
            "-crf", s.crf, "-profile:v", "high", "-pix_fmt", "yuv420p", ...audioArgs(s), "-movflags", "+faststart",
            "-progress", "pipe:1", "-nostats", c.files.out];
  },
  onNewLine(c) {
    if (tools.noteLine(c)) {
      if (c.stage && c.stage.id === "probe") readStream(c.output.line);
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
