// The media-preview window: one file of the list, read through the file
// proxy. With native_preview=true the shell draws the image over the page,
// so the page draws nothing; when that fails the shell comes back without it.
import { h } from '../dom.js';
import { invoke, isNotBuilt, listen } from '../ipc.js';
import { baseName } from '../format.js';
import { inputFileUrl } from './file-proxy.js';

// How long the page waits for the list it asked for.
const listWaitMillis = 10000;

export async function render(root, query) {
  const fileId = query.get('file_id') ?? '';
  const trim = query.get('trim') === 'true';
  const title = h('h1', { class: 'visually-hidden', l10n: 'preview-title' });
  if (query.get('native_preview') === 'true') {
    root.replaceChildren(h('main', { class: 'page preview preview-native' }, title));
    return;
  }

  const stage = h('div', { class: 'preview-stage' });
  const header = h('header', { class: 'toolbar preview-bar' });
  const notices = h('div', { class: 'preview-notices' });
  root.replaceChildren(h('main', { class: 'page preview' }, title, header, notices, stage));
  const message = (id, text) => {
    header.replaceChildren();
    stage.replaceChildren(
      h('div', { class: 'preview-message' }, h('p', { l10n: id }), text ? h('p', { class: 'muted' }, text) : null),
    );
  };

  if (!fileId) {
    message('preview-no-file');
    return;
  }
  let file;
  let shared;
  try {
    [file, shared] = await Promise.all([fileById(fileId), invoke('feature_sharedstate_get_shared_state')]);
  } catch (error) {
    if (isNotBuilt(error)) message('preview-not-built');
    else message('preview-failed', String(error?.message ?? error));
    return;
  }
  if (!file) {
    message('preview-file-gone', fileId);
    return;
  }

  const path = String(file.inputPath ?? '');
  header.replaceChildren(
    h('div', { class: 'preview-heading' }, h('h2', {}, baseName(path)), h('p', { class: 'muted' }, path)),
  );
  if (trim) notices.append(h('p', { class: 'notice-inline', role: 'note', l10n: 'preview-trim-unavailable' }));

  const kind = String(file.mediaType ?? '');
  if (kind === 'pdf') {
    stage.replaceChildren(h('div', { class: 'preview-message' }, h('p', { l10n: 'preview-pdf' })));
    return;
  }
  let src;
  try {
    src = await inputFileUrl(shared, fileId);
  } catch (error) {
    message('preview-failed', String(error?.message ?? error));
    return;
  }
  // The media stack's own reason, when it gives one, helps more than the path.
  const broken = (id, element) => () => {
    const reason = element.error?.message ? String(element.error.message) : path;
    stage.replaceChildren(h('div', { class: 'preview-message' }, h('p', { l10n: id }), h('p', { class: 'muted' }, reason)));
  };
  if (kind === 'video' || file.isAudioOnly === true) {
    const video = h('video', { class: 'preview-media', controls: true, preload: 'metadata', src });
    video.addEventListener('error', broken('preview-video-failed', video));
    stage.replaceChildren(video);
    return;
  }
  const img = h('img', { class: 'preview-media', alt: baseName(path), src });
  img.addEventListener('error', broken('preview-image-failed', img));
  stage.replaceChildren(img);
}

// The file's record from the list the core sends on request; null when the
// list has no such file.
function fileById(fileId) {
  return new Promise((resolve, reject) => {
    let stop = () => {};
    const timer = setTimeout(() => {
      stop();
      reject(new Error('media-preview-files-list-timeout'));
    }, listWaitMillis);
    stop = listen('media-handler-files', (payload) => {
      let files;
      try {
        files = typeof payload === 'string' ? JSON.parse(payload) : payload;
      } catch {
        return;
      }
      if (!files || typeof files !== 'object') return;
      stop();
      clearTimeout(timer);
      resolve(Object.hasOwn(files, fileId) ? files[fileId] : null);
    });
    invoke('feature_mf_force_request_media_files_state').catch((error) => {
      stop();
      clearTimeout(timer);
      reject(error);
    });
  });
}
