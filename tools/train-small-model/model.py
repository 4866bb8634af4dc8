# SPDX-License-Identifier: MIT
"""The small transducer: NeMo's log-mel front end, a FastConformer encoder with
dw-striding subsampling x8 and relative-position attention, an LSTM prediction
network and a joint network.

Parameter names follow NeMo's checkpoint keys, so export.py can write the state
dict straight into the runtime's model files. The computation matches what the
engine runs at inference time (frames at or past the valid length are zeroed
inside the subsampling and the convolution module, padded keys are masked in
attention), so batched training with padding sees the same function as the
engine's unpadded single-utterance inference.
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

SAMPLE_RATE = 16000
WIN_LENGTH = 400
HOP = 160
N_FFT = 512
N_MELS = 128
PREEMPH = 0.97
LOG_GUARD = 2.0 ** -24
SAMPLES_PER_FRAME = 1280  # one encoder frame: 8 feature hops

# --------------------------------------------------------------------------
# Front end
# --------------------------------------------------------------------------


def _hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = math.log(6.4) / 27.0
    return np.where(hz >= 1000.0, 15.0 + np.log(np.maximum(hz, 1e-10) / 1000.0) / logstep, hz / f_sp)


def _mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = math.log(6.4) / 27.0
    return np.where(mel >= 15.0, 1000.0 * np.exp(logstep * (mel - 15.0)), f_sp * mel)


def mel_filterbank():
    """Slaney-scale, Slaney-normalised filters [N_MELS, N_FFT // 2 + 1] over 0..8000 Hz."""
    n_bins = N_FFT // 2 + 1
    fft_hz = np.linspace(0.0, SAMPLE_RATE / 2.0, n_bins)
    edges = _mel_to_hz(np.linspace(_hz_to_mel(0.0), _hz_to_mel(SAMPLE_RATE / 2.0), N_MELS + 2))
    widths = np.diff(edges)
    fb = np.zeros((N_MELS, n_bins), dtype=np.float32)
    for m in range(N_MELS):
        rising = (fft_hz - edges[m]) / widths[m]
        falling = (edges[m + 2] - fft_hz) / widths[m + 1]
        fb[m] = np.maximum(0.0, np.minimum(rising, falling))
    fb *= (2.0 / (edges[2:N_MELS + 2] - edges[:N_MELS]))[:, None]
    return torch.from_numpy(fb)


def hann_window():
    return torch.hann_window(WIN_LENGTH, periodic=False, dtype=torch.float32)


class FrontEnd:
    """Waveform -> normalised log-mel features [N_MELS, floor(n / HOP)] (valid frames only)."""

    def __init__(self):
        self.window = hann_window()
        self.fb = mel_filterbank()
        left = (N_FFT - WIN_LENGTH) // 2
        self.window_full = torch.zeros(N_FFT)
        self.window_full[left:left + WIN_LENGTH] = self.window

    def __call__(self, wave):
        x = torch.as_tensor(wave, dtype=torch.float32).reshape(-1)
        n = x.numel()
        valid = n // HOP
        x = torch.cat([x[:1], x[1:] - PREEMPH * x[:-1]])
        half = N_FFT // 2
        frames = F.pad(x, (half, half)).unfold(0, N_FFT, HOP)[:valid]
        spec = torch.fft.rfft(frames * self.window_full, n=N_FFT, dim=-1)
        power = spec.real ** 2 + spec.imag ** 2
        feat = torch.log(self.fb @ power.T + LOG_GUARD)
        mean = feat.mean(dim=1, keepdim=True)
        std = torch.sqrt(((feat - mean) ** 2).sum(dim=1, keepdim=True) / max(valid - 1, 1))
        return (feat - mean) / (std + 1e-5)


def pad_to_frames(wave):
    """Zero-pads samples to a whole number of encoder frames, as the engine does for a window."""
    n = len(wave)
    target = -(-n // SAMPLES_PER_FRAME) * SAMPLES_PER_FRAME
    if target == n:
        return wave
    return np.concatenate([wave, np.zeros(target - n, dtype=wave.dtype)])


# --------------------------------------------------------------------------
# Encoder
# --------------------------------------------------------------------------


def conv_out_len(n):
    return (n + 2 - 3) // 2 + 1


def time_mask(lengths, t):
    """[B, t] bool, True on valid frames."""
    return torch.arange(t, device=lengths.device)[None, :] < lengths[:, None]


class Subsampling(nn.Module):
    """dw_striding x8: Conv2d(1, C) s2, ReLU, then twice depthwise s2 + pointwise + ReLU,
    then a linear map of (channel, mel) to d_model. Padded frames are zeroed before every
    convolution, as in NeMo's masked subsampling."""

    def __init__(self, channels, d_model, feat_in=N_MELS):
        super().__init__()
        c = channels
        self.conv = nn.ModuleDict({
            "0": nn.Conv2d(1, c, 3, stride=2, padding=1),
            "2": nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c),
            "3": nn.Conv2d(c, c, 1),
            "5": nn.Conv2d(c, c, 3, stride=2, padding=1, groups=c),
            "6": nn.Conv2d(c, c, 1),
        })
        f = feat_in
        for _ in range(3):
            f = conv_out_len(f)
        self.out = nn.Linear(c * f, d_model)
        # He initialisation without biases: PyTorch's defaults leave the output dominated by
        # a constant (the biases and the ReLUs' mean), which the conformer layers then keep
        # and the input's variation gets lost early in training.
        for conv in self.conv.values():
            nn.init.kaiming_normal_(conv.weight, nonlinearity="relu")
            nn.init.zeros_(conv.bias)
        nn.init.xavier_uniform_(self.out.weight)
        nn.init.zeros_(self.out.bias)

    def forward(self, feat, lengths):
        # feat [B, M, T] -> image [B, 1, T, M]
        x = feat.transpose(1, 2).unsqueeze(1)
        n = lengths

        def keep(t, n_valid):
            return t * time_mask(n_valid, t.shape[2])[:, None, :, None]

        x = keep(x, n)
        x = self.conv["0"](x)
        n = conv_out_len(n)
        x = torch.relu(keep(x, n))
        for dw, pw in (("2", "3"), ("5", "6")):
            x = self.conv[dw](keep(x, n))
            n = conv_out_len(n)
            x = torch.relu(self.conv[pw](keep(x, n)))
        x = keep(x, n)
        b, c, t, f = x.shape
        x = x.permute(0, 2, 1, 3).reshape(b, t, c * f)
        return self.out(x), n


def rel_positions(t, d_model):
    pos = torch.arange(t - 1, -t, -1, dtype=torch.float32)[:, None]
    inv = torch.exp(torch.arange(0, d_model, 2, dtype=torch.float32) * -(math.log(10000.0) / d_model))
    pe = torch.zeros(2 * t - 1, d_model)
    pe[:, 0::2] = torch.sin(pos * inv)
    pe[:, 1::2] = torch.cos(pos * inv)
    return pe


class RelAttention(nn.Module):
    def __init__(self, d_model, heads, dropout):
        super().__init__()
        self.h, self.dk = heads, d_model // heads
        self.linear_q = nn.Linear(d_model, d_model, bias=False)
        self.linear_k = nn.Linear(d_model, d_model, bias=False)
        self.linear_v = nn.Linear(d_model, d_model, bias=False)
        self.linear_out = nn.Linear(d_model, d_model, bias=False)
        self.linear_pos = nn.Linear(d_model, d_model, bias=False)
        self.pos_bias_u = nn.Parameter(torch.zeros(heads, self.dk))
        self.pos_bias_v = nn.Parameter(torch.zeros(heads, self.dk))
        nn.init.xavier_uniform_(self.pos_bias_u)
        nn.init.xavier_uniform_(self.pos_bias_v)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, pe, mask):
        b, t, d = x.shape
        h, dk = self.h, self.dk
        q = self.linear_q(x).view(b, t, h, dk).transpose(1, 2)
        k = self.linear_k(x).view(b, t, h, dk).transpose(1, 2)
        v = self.linear_v(x).view(b, t, h, dk).transpose(1, 2)
        r = self.linear_pos(pe).view(2 * t - 1, h, dk).transpose(0, 1)  # [h, 2t-1, dk]
        content = (q + self.pos_bias_u[None, :, None, :]) @ k.transpose(2, 3)
        position_full = torch.einsum("bhid,hjd->bhij", q + self.pos_bias_v[None, :, None, :], r)
        i = torch.arange(t)[:, None]
        j = torch.arange(t)[None, :]
        idx = (t - 1 - i + j).expand(b, h, t, t)
        position = torch.gather(position_full, 3, idx)
        scores = (content + position) / math.sqrt(dk)
        pair = mask[:, None, :, None] & mask[:, None, None, :]
        scores = scores.masked_fill(~pair, -10000.0)
        attn = torch.softmax(scores, dim=-1).masked_fill(~pair, 0.0)
        ctx = (self.dropout(attn) @ v).transpose(1, 2).reshape(b, t, d)
        return self.linear_out(ctx)


class MaskedBatchNorm(nn.Module):
    """BatchNorm1d whose batch statistics come from the valid frames only."""

    def __init__(self, d, momentum=0.05):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(d))
        self.bias = nn.Parameter(torch.zeros(d))
        self.register_buffer("running_mean", torch.zeros(d))
        self.register_buffer("running_var", torch.ones(d))
        self.momentum = momentum

    def forward(self, x, mask):  # x [B, D, T], mask [B, T]
        if self.training:
            m = mask[:, None, :].float()
            count = m.sum()
            mean = (x * m).sum(dim=(0, 2)) / count
            var = (((x - mean[None, :, None]) ** 2) * m).sum(dim=(0, 2)) / count
            with torch.no_grad():
                unbiased = var * count / max(count - 1, 1)
                self.running_mean.mul_(1 - self.momentum).add_(self.momentum * mean)
                self.running_var.mul_(1 - self.momentum).add_(self.momentum * unbiased)
        else:
            mean, var = self.running_mean, self.running_var
        y = (x - mean[None, :, None]) / torch.sqrt(var[None, :, None] + 1e-5)
        return y * self.weight[None, :, None] + self.bias[None, :, None]


class ConvModule(nn.Module):
    def __init__(self, d_model, kernel):
        super().__init__()
        self.pointwise_conv1 = nn.Conv1d(d_model, 2 * d_model, 1, bias=False)
        self.depthwise_conv = nn.Conv1d(d_model, d_model, kernel, padding=(kernel - 1) // 2,
                                        groups=d_model, bias=False)
        self.batch_norm = MaskedBatchNorm(d_model)
        self.pointwise_conv2 = nn.Conv1d(d_model, d_model, 1, bias=False)

    def forward(self, x, mask):  # x [B, T, D]
        y = self.pointwise_conv1(x.transpose(1, 2))
        a, g = y.chunk(2, dim=1)
        y = (a * torch.sigmoid(g)) * mask[:, None, :]
        y = self.batch_norm(self.depthwise_conv(y), mask)
        y = self.pointwise_conv2(F.silu(y))
        return y.transpose(1, 2)


class FeedForward(nn.Module):
    def __init__(self, d_model, d_ff, dropout):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ff, bias=False)
        self.linear2 = nn.Linear(d_ff, d_model, bias=False)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x):
        return self.linear2(self.dropout(F.silu(self.linear1(x))))


class ConformerLayer(nn.Module):
    def __init__(self, d_model, heads, d_ff, kernel, dropout):
        super().__init__()
        self.norm_feed_forward1 = nn.LayerNorm(d_model)
        self.feed_forward1 = FeedForward(d_model, d_ff, dropout)
        self.norm_self_att = nn.LayerNorm(d_model)
        self.self_attn = RelAttention(d_model, heads, dropout)
        self.norm_conv = nn.LayerNorm(d_model)
        self.conv = ConvModule(d_model, kernel)
        self.norm_feed_forward2 = nn.LayerNorm(d_model)
        self.feed_forward2 = FeedForward(d_model, d_ff, dropout)
        self.norm_out = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)

    def forward(self, x, pe, mask):
        r = x + 0.5 * self.dropout(self.feed_forward1(self.norm_feed_forward1(x)))
        r = r + self.dropout(self.self_attn(self.norm_self_att(r), pe, mask))
        r = r + self.dropout(self.conv(self.norm_conv(r), mask))
        r = r + 0.5 * self.dropout(self.feed_forward2(self.norm_feed_forward2(r)))
        return self.norm_out(r)


class Encoder(nn.Module):
    def __init__(self, cfg):
        super().__init__()
        self.cfg = cfg
        d = cfg["d_model"]
        self.pre_encode = Subsampling(cfg["subsampling_conv_channels"], d)
        self.layers = nn.ModuleList([
            ConformerLayer(d, cfg["n_heads"], d * cfg["ff_expansion_factor"], cfg["conv_kernel_size"],
                           cfg["dropout"]) for _ in range(cfg["n_layers"])])
        self.output_projection = nn.Linear(d, cfg["output_dim"])

    def forward(self, feat, lengths):
        x, n = self.pre_encode(feat, lengths)
        mask = time_mask(n, x.shape[1])
        pe = rel_positions(x.shape[1], x.shape[2])
        for layer in self.layers:
            x = layer(x, pe, mask)
        return self.output_projection(x) * mask[:, :, None], n


# --------------------------------------------------------------------------
# Prediction network and joint
# --------------------------------------------------------------------------


class Prediction(nn.Module):
    """Embedding (blank = last row, the zero padding row) and a stacked LSTM."""

    def __init__(self, classes, hidden, layers, dropout):
        super().__init__()
        self.blank = classes
        self.embed = nn.Embedding(classes + 1, hidden, padding_idx=classes)
        self.dec_rnn = nn.Module()
        self.dec_rnn.lstm = nn.LSTM(hidden, hidden, layers, batch_first=True, dropout=dropout)

    def forward(self, targets):
        # targets [B, U] -> outputs [B, U + 1, H] (step 0 is the blank start symbol)
        b = targets.shape[0]
        start = torch.full((b, 1), self.blank, dtype=torch.long)
        y, _ = self.dec_rnn.lstm(self.embed(torch.cat([start, targets], dim=1)))
        return y


class Joint(nn.Module):
    def __init__(self, enc_width, pred_width, hidden, classes, dropout):
        super().__init__()
        self.enc = nn.Linear(enc_width, hidden)
        self.pred = nn.Linear(pred_width, hidden)
        self.joint_net = nn.Sequential(nn.ReLU(), nn.Dropout(dropout), nn.Linear(hidden, classes + 1))

    def forward(self, enc, pred):
        # enc [B, T, E], pred [B, U + 1, P] -> logits [B, T, U + 1, classes + 1]
        return self.joint_net(self.enc(enc)[:, :, None, :] + self.pred(pred)[:, None, :, :])


class Transducer(nn.Module):
    def __init__(self, cfg, classes):
        super().__init__()
        self.encoder = Encoder(cfg["encoder"])
        self.decoder = nn.Module()
        self.decoder.prediction = Prediction(classes, cfg["pred_hidden"], cfg["pred_layers"], cfg["dropout"])
        self.joint = Joint(cfg["encoder"]["output_dim"], cfg["pred_hidden"], cfg["joint_hidden"], classes,
                           cfg["dropout"])
        self.classes = classes

    def greedy(self, feat, length, max_per_frame=2):
        """Greedy RNN-T decoding of one utterance, with at most max_per_frame tokens per
        frame (the engine's decoder allows two in its main loop)."""
        enc, n = self.encoder(feat[None], torch.tensor([length]))
        enc = enc[0, : int(n[0])]
        f = self.joint.enc(enc)
        lstm = self.decoder.prediction.dec_rnn.lstm
        embed = self.decoder.prediction.embed
        blank = self.classes
        state = None
        y, state = lstm(embed(torch.tensor([[blank]])), state)
        g = self.joint.pred(y[0, 0])
        out = []
        for t in range(f.shape[0]):
            emitted = 0
            while emitted < max_per_frame:
                k = int(torch.argmax(self.joint.joint_net(f[t] + g)))
                if k == blank:
                    break
                out.append(k)
                emitted += 1
                y, state = lstm(embed(torch.tensor([[k]])), state)
                g = self.joint.pred(y[0, 0])
        return out
