self.onmessage = (e) => self.postMessage('worker:' + e.data);
