// What the engine benchmark's video extension changes in the main road's
// (which the benchmark puts before this text, its default export bound to
// `base`): its one ffmpeg stage reports its progress on standard output, so
// that every line of a job goes through the engine as a real encoder's would.
export default {
  ...base,
  // The output comes last: the benchmark gives the same command another output there.
  makeStageArgs(c) {
    return ["-hide_banner", "-nostdin", "-y", "-i", c.files.input, "-progress", "pipe:1", "-nostats", "-an",
            "-c:v", "libx264", "-preset", "ultrafast", "-crf", "40", c.files.out];
  },
  onNewLine(c) {
    const line = c.output.line;
    if (c.output.type !== "stdout" || !line.startsWith("out_time_us=")) return { type: "skip" };
    const us = Number(line.slice("out_time_us=".length));
    if (!Number.isFinite(us)) return { type: "progressIndeterminate" };
    // The clip lasts one second.
    return { type: "progress", percentage: Math.min(100, Math.max(0, us / 10000)) };
  },
};
