using System;

namespace Lgdriver
{
    /// <summary>
    /// Who the device is, as <see cref="Device.Identify"/> read it. Byte arrays are in the order
    /// the bytes travel.
    /// </summary>
    public sealed class Identity
    {
        internal Identity(NativeIdentity native)
        {
            Identifier = native.Identifier ?? new byte[8];
            SamId = native.SamId ?? new byte[8];
            FirmwareBytes = native.Firmware ?? new byte[2];
            Firmware = NativeMethods.Utf8(native.FirmwareText);
            Loader = native.Loader;
            State = native.State;
            Generation = native.Generation;
        }

        /// <summary>
        /// Creates an identity, as a fake of <see cref="IDevice"/> gives it (a device's comes
        /// from <see cref="Device.Identify"/>).
        /// </summary>
        /// <param name="identifier">The device's identifier, 8 bytes.</param>
        /// <param name="samId">The security module's identifier, 8 bytes.</param>
        /// <param name="firmware">The firmware version as text ("1.2R3").</param>
        /// <param name="firmwareBytes">The firmware version's two bytes.</param>
        /// <param name="loader">The loader version.</param>
        /// <param name="state">The device's state.</param>
        /// <param name="generation">The generation, 1 or 2.</param>
        public Identity(byte[] identifier, byte[] samId, string firmware, byte[] firmwareBytes,
                        int loader, int state, int generation)
        {
            Identifier = identifier ?? throw new ArgumentNullException(nameof(identifier));
            SamId = samId ?? throw new ArgumentNullException(nameof(samId));
            Firmware = firmware ?? throw new ArgumentNullException(nameof(firmware));
            FirmwareBytes = firmwareBytes ?? throw new ArgumentNullException(nameof(firmwareBytes));
            Loader = loader;
            State = state;
            Generation = generation;
        }

        /// <summary>The device's identifier, 8 bytes.</summary>
        public byte[] Identifier { get; }

        /// <summary>
        /// The identifier of the device's security module, 8 bytes (zeros on generation 1).
        /// </summary>
        public byte[] SamId { get; }

        /// <summary>
        /// The firmware version as text: "1.2R3" on generation 2 (first byte / 10, "R", second
        /// byte), the 16-bit version in decimal on generation 1.
        /// </summary>
        public string Firmware { get; }

        /// <summary>The firmware version's two bytes as they travel.</summary>
        public byte[] FirmwareBytes { get; }

        /// <summary>The loader version (its two bytes, least significant first).</summary>
        public int Loader { get; }

        /// <summary>The device's state (0 on generation 1).</summary>
        public int State { get; }

        /// <summary>The generation (1 or 2) whose answer layout was read.</summary>
        public int Generation { get; }

        /// <summary>The identity in one line, for a log.</summary>
        /// <returns>Identifier, firmware, loader and state.</returns>
        public override string ToString()
        {
            return string.Format(
                "device {0}, security module {1}, firmware {2}, loader 0x{3:X4}, state {4}",
                Hex.Of(Identifier), Hex.Of(SamId), Firmware, Loader, State);
        }
    }

    /// <summary>
    /// A card's answer to an APDU: the response data and the status word, whatever the status
    /// word says (a card's refusal such as 6A82 is an answer, not an exception).
    /// </summary>
    public sealed class ApduResponse
    {
        /// <summary>Creates a response.</summary>
        /// <param name="data">The response data without the status word.</param>
        /// <param name="sw">The status word, SW1 * 256 + SW2.</param>
        public ApduResponse(byte[] data, ushort sw)
        {
            Data = data ?? throw new ArgumentNullException(nameof(data));
            Sw = sw;
        }

        /// <summary>The response data without the status word (empty when there is none).</summary>
        public byte[] Data { get; }

        /// <summary>The status word, SW1 * 256 + SW2 (0x9000: the card completed it).</summary>
        public ushort Sw { get; }

        /// <summary>
        /// Lets a caller write <c>var (data, sw) = device.Apdu(apdu);</c> (with the .NET SDK's
        /// compiler; Mono's mcs does not take the syntax).
        /// </summary>
        /// <param name="data">Receives <see cref="Data"/>.</param>
        /// <param name="sw">Receives <see cref="Sw"/>.</param>
        public void Deconstruct(out byte[] data, out ushort sw)
        {
            data = Data;
            sw = Sw;
        }

        /// <summary>The response as hex and its status word: "0102 SW 9000".</summary>
        /// <returns>The data in hex, a space, and the status word.</returns>
        public override string ToString()
        {
            string sw = string.Format("SW {0:X4}", Sw);
            return Data.Length == 0 ? sw : Hex.Of(Data) + " " + sw;
        }
    }

    internal static class Hex
    {
        internal static string Of(byte[] bytes)
        {
            return BitConverter.ToString(bytes).Replace("-", string.Empty);
        }
    }
}
